// Small owners for what a call takes and must give back on every path:
// heap buffers (malloc/free, so the library needs no C++ run-time library),
// file descriptors and popen streams.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace nvkeep {

struct FreeDeleter {
    void operator()(void *pointer) const { free(pointer); }
};

// A heap array of T; empty when the allocation failed.
template <typename T>
using HeapArray = std::unique_ptr<T[], FreeDeleter>;

// count elements, uninitialised; empty when count * sizeof(T) would not fit
// or the memory is not there.
template <typename T>
HeapArray<T> Allocate(size_t count) {
    if (count > static_cast<size_t>(-1) / sizeof(T)) return HeapArray<T>();
    return HeapArray<T>(static_cast<T *>(malloc(count * sizeof(T) + (count == 0 ? 1 : 0))));
}

// Closes a descriptor when it leaves scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    // Gives up ownership: the caller closes it, or keeps it for the process.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

}  // namespace nvkeep
