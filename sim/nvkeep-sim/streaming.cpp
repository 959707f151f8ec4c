// SPDX-License-Identifier: MIT
#include "streaming.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "whole_io.h"

namespace nvkeep_sim {

int RunStreaming(nvsim::Device &device, const std::vector<std::string> &argv, const nvsim::RunOptions &options) {
    nvsim::RunOptions withInput = options;
    // The program reads this terminal's input itself; a closed one leaves it /dev/null.
    if (fcntl(STDIN_FILENO, F_GETFD) >= 0) withInput.stdinFd = STDIN_FILENO;
    nvsim::Process process = device.start(argv, withInput);

    char buffer[65536];
    while (process.outFd || process.errFd) {
        pollfd fds[2] = {{process.outFd.get(), POLLIN, 0}, {process.errFd.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        nvkeep::Descriptor *outputs[2] = {&process.outFd, &process.errFd};
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                outputs[i]->reset();
            } else {
                nvsim::WriteAll(i == 0 ? STDOUT_FILENO : STDERR_FILENO, buffer, static_cast<size_t>(n));
            }
        }
    }
    return device.wait(process).status;
}

}  // namespace nvkeep_sim
