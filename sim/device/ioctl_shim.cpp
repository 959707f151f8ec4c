// SPDX-License-Identifier: MIT
// Preloaded into emulated programs of a device (armhf under qemu-user): hands
// MTD requests to the native bridge nvsim-ioctld, since qemu-user refuses
// them (see ioctl_bridge.h). Every other request goes to the C library.
// A native build of it is preloaded into the native programs that emulated
// ones start (they inherit the preload), where it has nothing to do.
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

#include "ioctl_bridge.h"
#include "owners.h"
#include "whole_io.h"

namespace {

using nvsim::ReadAll;
using nvsim::WriteAll;

using IoctlFunction = int (*)(int, unsigned long, ...);

IoctlFunction NextIoctl() {
    static IoctlFunction next = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
    return next;
}

nvkeep::Descriptor Connect() {
    nvkeep::Descriptor connection(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection) return connection;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, nvsim::kIoctlSocket, sizeof address.sun_path - 1);
    if (connect(connection.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) connection.reset();
    return connection;
}

// One request over its own connection. Returns false when the bridge
// cannot be reached, so that the caller falls back to the C library.
bool Forward(int fd, uint32_t request, void *argument, int &result) {
    nvkeep::Descriptor connection = Connect();
    if (!connection) return false;
    const uint32_t size = nvsim::IoctlSize(request);
    nvsim::IoctlRequest header{request, nvsim::IoctlWritesDriver(request) ? size : 0};

    char control[CMSG_SPACE(sizeof(int))] = {};
    iovec part = {&header, sizeof header};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(rights), &fd, sizeof fd);

    nvsim::IoctlAnswer answer{};
    bool done = sendmsg(connection.get(), &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof header) &&
                WriteAll(connection.get(), argument, header.length) &&
                ReadAll(connection.get(), &answer, sizeof answer) && answer.length <= size &&
                ReadAll(connection.get(), argument, answer.length);
    connection.reset();
    if (!done) {
        result = -1;
        errno = EIO;
        return true;
    }
    result = answer.result;
    if (answer.result == -1) errno = answer.error;
    return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    const auto number = static_cast<uint32_t>(request);
    if (nvsim::IsMtdRequest(number) && argument != nullptr) {
        int saved = errno;
        int result = 0;
        if (Forward(fd, number, argument, result)) return result;
        errno = saved;
    }
    IoctlFunction next = NextIoctl();
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, request, argument);
}
