// SPDX-License-Identifier: MIT
// Small owners for what a call takes and must give back on every path:
// heap buffers, file descriptors and the pipe from a command's child process.
// They exist because the library runs without libstdc++ (every process on
// the phone links it): memory comes from malloc, never new, and the test
// needed_libraries fails when a stray use pulls the C++ run-time library in.
// Header-only: the simulated device's programs and the tests own their
// descriptors with Descriptor too.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <utility>

namespace nvkeep {

struct FreeDeleter {
    void operator()(void *pointer) const { free(pointer); }
};

// A heap array of T; empty when the allocation failed.
template <typename T>
using HeapArray = std::unique_ptr<T[], FreeDeleter>;

// count elements, uninitialised; empty when count * sizeof(T) would not fit
// or the memory is not there. Only for types that need no constructor or
// destructor: malloc runs none.
template <typename T>
HeapArray<T> Allocate(size_t count) {
    static_assert(std::is_trivially_copyable<T>::value, "malloc'd memory holds only trivially copyable types");
    if (count > static_cast<size_t>(-1) / sizeof(T)) return HeapArray<T>();
    return HeapArray<T>(static_cast<T *>(malloc(count * sizeof(T) + (count == 0 ? 1 : 0))));
}

// Closes a descriptor when it leaves scope; -1 owns nothing.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    Descriptor(Descriptor &&other) noexcept : fd_(other.release()) {}
    Descriptor &operator=(Descriptor &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes the descriptor it holds, if any, and takes fd in its place. The
    // result of close is not looked at: the descriptor is gone either way.
    void reset(int fd = -1) {
        if (fd_ >= 0 && fd_ != fd) close(fd_);
        fd_ = fd;
    }
    // Gives up ownership: the caller closes it, or keeps it for the process.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// The reading end of a pipe from a child process that runs a command, as
// popen gives it, with the child's process id. Stop() ends a child that does
// not end by itself (the child leads a process group of its own, and the
// whole group goes). Closing closes the pipe and waits for the child; a
// child that has not ended by then is stopped first, so that no owner waits
// without bound (its answer is no longer read).
class CommandPipe {
public:
    CommandPipe() = default;
    CommandPipe(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
    ~CommandPipe() {
        fd_.reset();
        if (!Ended()) Stop();
        if (pid_ > 0) {
            int status;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    CommandPipe(CommandPipe &&other) noexcept : fd_(std::move(other.fd_)), pid_(other.pid_) { other.pid_ = -1; }
    CommandPipe(const CommandPipe &) = delete;
    CommandPipe &operator=(const CommandPipe &) = delete;
    CommandPipe &operator=(CommandPipe &&) = delete;

    int fd() const { return fd_.get(); }
    // True once the child has ended (it is then reaped); does not wait. A
    // program that ignores SIGCHLD has its children reaped for it (ECHILD).
    bool Ended() {
        int status;
        const pid_t ended = pid_ > 0 ? waitpid(pid_, &status, WNOHANG) : pid_;
        if (ended == pid_ || (ended < 0 && errno == ECHILD)) pid_ = -1;
        return pid_ <= 0;
    }
    void Stop() {
        if (pid_ > 0) kill(-pid_, SIGKILL);
    }

private:
    Descriptor fd_;
    pid_t pid_ = -1;
};

}  // namespace nvkeep
