// SPDX-License-Identifier: MIT
// Reading and writing a whole buffer through a descriptor that may move
// fewer bytes at a time (pipes, sockets) or be interrupted by a signal.
// Header-only: the ioctl shim, built for the emulated architecture and
// preloaded into any program, links nothing of the device library.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace nvsim {

// False when the descriptor fails or reaches its end first.
inline bool ReadAll(int fd, void *data, size_t size) {
    auto *bytes = static_cast<char *>(data);
    while (size > 0) {
        ssize_t n = read(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// False when the descriptor fails first (errno tells why).
inline bool WriteAll(int fd, const void *data, size_t size) {
    const auto *bytes = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace nvsim
