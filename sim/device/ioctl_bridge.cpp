// SPDX-License-Identifier: MIT
// nvsim-ioctld: issues MTD requests for emulated programs (see ioctl_bridge.h).
//
//   nvsim-ioctld --socket PATH --ready-fd N
//
// Listens on PATH, writes one byte to N once it does, and serves until its
// standard input reaches end of file. Each connection carries one request.
#include "ioctl_bridge.h"
#include "owners.h"
#include "whole_io.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using nvsim::ReadAll;
using nvsim::WriteAll;

// Receives the header and the descriptor that comes with it.
bool ReceiveHeader(int connection, nvsim::IoctlRequest &header, int &fd) {
    char control[CMSG_SPACE(sizeof(int))] = {};
    iovec part = {&header, sizeof header};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(connection, &message, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
    if (n <= 0) return false;
    // The rest of a header split by the socket.
    return ReadAll(connection, reinterpret_cast<char *>(&header) + n, sizeof header - static_cast<size_t>(n));
}

void Serve(const nvkeep::Descriptor connection) {
    nvsim::IoctlRequest header{};
    int received = -1;
    const bool heard = ReceiveHeader(connection.get(), header, received);
    const nvkeep::Descriptor fd(received);
    if (heard && fd) {
        const uint32_t size = nvsim::IoctlSize(header.request);
        const uint32_t expected = nvsim::IoctlWritesDriver(header.request) ? size : 0;
        std::vector<char> argument(size > 0 ? size : 1, 0);
        nvsim::IoctlAnswer answer{-1, EINVAL, 0};
        if (header.length == expected && ReadAll(connection.get(), argument.data(), header.length)) {
            answer.result = ioctl(fd.get(), static_cast<unsigned long>(header.request), argument.data());
            answer.error = answer.result == -1 ? errno : 0;
            answer.length = nvsim::IoctlReadsDriver(header.request) ? size : 0;
        }
        if (WriteAll(connection.get(), &answer, sizeof answer)) {
            WriteAll(connection.get(), argument.data(), answer.length);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string socketPath;
    int readyFd = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--socket") socketPath = argv[i + 1];
        if (option == "--ready-fd") readyFd = atoi(argv[i + 1]);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
        fprintf(stderr, "usage: nvsim-ioctld --socket PATH --ready-fd N\n");
        return 2;
    }
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(socketPath.c_str());
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0) {
        perror("nvsim-ioctld: socket");
        return 1;
    }
    // Any user's program may hand over a descriptor: the kernel checked its
    // rights when the program opened it.
    chmod(socketPath.c_str(), 0666);
    if (readyFd >= 0) {
        const nvkeep::Descriptor ready(readyFd);
        if (write(ready.get(), "1", 1) != 1) perror("nvsim-ioctld: ready fd");
    }
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) break;  // the harness has gone
        int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) std::thread(Serve, nvkeep::Descriptor(connection)).detach();
    }
    unlink(socketPath.c_str());
    return 0;
}
