#include "streaming.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "whole_io.h"

namespace nvkeep_sim {

namespace {

// Programs on the phone start with /dev/null as input. Input reaches them
// through a FIFO inside the phone instead, opened by a small shell that
// then becomes the program. The program and its arguments are handed to
// the shell as positional parameters, never as part of its script.
const char kWithInput[] = "input=$1; shift; exec \"$@\" < \"$input\"";

// A FIFO inside the phone; removed again when the run ends.
class Fifo {
public:
    Fifo(nvsim::Device &device, const std::string &devicePath) : hostPath_(device.hostPath(devicePath)) {
        unlink(hostPath_.c_str());
        if (mkfifo(hostPath_.c_str(), 0600) != 0 || chmod(hostPath_.c_str(), 0666) != 0)
            throw std::runtime_error("cannot make " + hostPath_ + ": " + strerror(errno));
    }
    ~Fifo() {
        closeWriter();
        unlink(hostPath_.c_str());
    }
    Fifo(const Fifo &) = delete;
    Fifo &operator=(const Fifo &) = delete;

    // The writing end opens only once the program's shell has opened the
    // reading end (until then the shell waits in its open).
    bool connect() {
        if (writer_ < 0) writer_ = open(hostPath_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer_ >= 0;
    }
    int writer() const { return writer_; }
    // The program then reads the end of its input.
    void closeWriter() {
        if (writer_ >= 0) close(writer_);
        writer_ = -1;
    }

private:
    std::string hostPath_;
    int writer_ = -1;
};

}  // namespace

int RunStreaming(nvsim::Device &device, const std::vector<std::string> &argv, const nvsim::RunOptions &options) {
    std::string fifoPath = "/tmp/.nvkeep-sim-input-" + std::to_string(getpid());
    Fifo input(device, fifoPath);

    std::vector<std::string> wrapped = {"/bin/sh", "-c", kWithInput, "sh", fifoPath};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    nvsim::Process process = device.start(wrapped, options);

    std::string pending;  // read from our stdin, not yet in the FIFO
    bool connected = false, stdinOpen = true;
    char buffer[65536];
    while (process.outFd >= 0 || process.errFd >= 0) {
        if (!connected) connected = input.connect();
        bool feeding = connected && stdinOpen;
        pollfd fds[4] = {{process.outFd, POLLIN, 0},
                         {process.errFd, POLLIN, 0},
                         {feeding && pending.empty() ? STDIN_FILENO : -1, POLLIN, 0},
                         {feeding && !pending.empty() ? input.writer() : -1, POLLOUT, 0}};
        if (poll(fds, 4, connected ? -1 : 10) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        int *outputs[2] = {&process.outFd, &process.errFd};
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                close(*outputs[i]);
                *outputs[i] = -1;
            } else {
                nvsim::WriteAll(i == 0 ? STDOUT_FILENO : STDERR_FILENO, buffer, static_cast<size_t>(n));
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0) {
                pending.assign(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                stdinOpen = false;
                input.closeWriter();
            }
        }
        if (fds[3].fd >= 0 && fds[3].revents != 0) {
            ssize_t n = write(input.writer(), pending.data(), pending.size());
            if (n > 0) pending.erase(0, static_cast<size_t>(n));
            if (n < 0 && errno != EAGAIN && errno != EINTR) {  // the program closed its input
                stdinOpen = false;
                pending.clear();
                input.closeWriter();
            }
        }
    }
    return device.wait(process).status;
}

}  // namespace nvkeep_sim
