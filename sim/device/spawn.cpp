// SPDX-License-Identifier: MIT
// Starting host programs with their output captured.
#include "spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace nvsim::detail {

// Starts programs with fork and execve, reads their output against a deadline and collects their
// exit status. Spawn prepares everything in the parent and returns a pid that the caller must reap
// with WaitExit or WaitExitFor. ReadOutput and ReadSome take an absolute time on NowMs's clock,
// whereas WaitExitFor takes a duration. Pipes made here are close-on-exec, so a child keeps only
// the ends placed on its descriptors 0 to 3; without that, stray write ends would keep readers
// from seeing end of file.
Pipe MakePipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + strerror(errno));
    Pipe result;
    result.read.reset(fds[0]);
    result.write.reset(fds[1]);
    return result;
}

namespace {

// The pointers refer into the given strings, which must stay alive and unchanged until execve. The
// closing null is the end mark execve expects.
std::vector<char *> CStrings(const std::vector<std::string> &strings) {
    std::vector<char *> result;
    result.reserve(strings.size() + 1);
    for (const std::string &s : strings) result.push_back(const_cast<char *>(s.c_str()));
    result.push_back(nullptr);
    return result;
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void ExecChild(const SpawnRequest &request, int in, int out, int err, char *const *argv,
                            char *const *envp) {
    // Blocked and ignored signals survive execve, so both are reset here, or the program would
    // inherit the harness's settings.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    if (request.fd3 >= 0) {
        // dup2 of a descriptor onto itself changes nothing and would leave close-on-exec set, so
        // the flag is cleared directly.
        if (request.fd3 == 3) {
            if (fcntl(3, F_SETFD, 0) != 0) _exit(127);
        } else if (dup2(request.fd3, 3) < 0) {
            _exit(127);
        }
    }
    umask(request.umask);
    // Returns only on failure. Spawn has already reported success by then, so the caller sees exit
    // status 127 and the message on the child's standard error.
    execve(argv[0], argv, envp);
    static const char message[] = "nvsim: cannot execute program\n";
    [[maybe_unused]] const ssize_t written = write(2, message, sizeof message - 1);
    _exit(127);
}

}  // namespace

Spawned Spawn(const SpawnRequest &request) {
    if (request.argv.empty()) throw std::runtime_error("Spawn: no program");
    // Built before fork, because the child may not allocate memory.
    std::vector<char *> argv = CStrings(request.argv);
    std::vector<char *> envp = CStrings(request.env);

    Descriptor devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (devNull.get() < 0) throw std::runtime_error(std::string("open /dev/null: ") + strerror(errno));
    Pipe outPipe, errPipe;
    if (request.stdoutFd < 0) outPipe = MakePipe();
    if (request.stderrFd < 0) errPipe = MakePipe();
    int in = request.stdinFd >= 0 ? request.stdinFd : devNull.get();
    int out = request.stdoutFd >= 0 ? request.stdoutFd : outPipe.write.get();
    int err = request.stderrFd >= 0 ? request.stderrFd : errPipe.write.get();

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (pid == 0) ExecChild(request, in, out, err, argv.data(), envp.data());

    Spawned result;
    result.pid = pid;
    // Only the read ends are handed over. The write ends close when this function returns, so the
    // reader gets end of file once the child's side is closed.
    result.outFd = std::move(outPipe.read);
    result.errFd = std::move(errPipe.read);
    return result;
}

int64_t NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 12 s and 345678901 ns give 12345.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

ReadEnd ReadOutput(Descriptor &outFd, Descriptor &errFd, std::string &out, std::string &err, int64_t deadlineMs,
                   const std::string &until) {
    char buffer[65536];
    while (outFd || errFd) {
        // Searches all of out, so a match split over two reads, or left by an earlier call, is
        // found. Text after the match stays in out.
        if (!until.empty() && out.find(until) != std::string::npos) return ReadEnd::Found;
        // poll skips entries with a negative descriptor, so a closed stream can keep its slot.
        pollfd fds[2] = {{outFd.get(), POLLIN, 0}, {errFd.get(), POLLIN, 0}};
        int64_t left = deadlineMs - NowMs();
        if (left <= 0) return ReadEnd::TimedOut;
        // The cap keeps the value within int; a longer wait just goes round the loop again.
        int ready = poll(fds, 2, static_cast<int>(left > 1000000 ? 1000000 : left));
        if (ready < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + strerror(errno));
        if (ready <= 0) continue;
        Descriptor *fdOf[2] = {&outFd, &errFd};
        std::string *textOf[2] = {&out, &err};
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // A read error other than an interruption or a would-block counts as end of file.
            if (n <= 0) {
                fdOf[i]->reset();
            } else {
                textOf[i]->append(buffer, static_cast<size_t>(n));
            }
        }
    }
    // Needed when both descriptors were closed on entry and the loop never ran.
    if (!until.empty() && out.find(until) != std::string::npos) return ReadEnd::Found;
    return ReadEnd::Closed;
}

// End of file, an error and a passed deadline all give an empty string. At most 256 bytes are
// returned, and fd stays open.
std::string ReadSome(int fd, int64_t deadlineMs) {
    for (;;) {
        int64_t left = deadlineMs - NowMs();
        if (left <= 0) return {};
        pollfd one = {fd, POLLIN, 0};
        int ready = poll(&one, 1, static_cast<int>(left > 1000000 ? 1000000 : left));
        if (ready < 0 && errno != EINTR) return {};
        if (ready <= 0) continue;
        char buffer[256];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return {};
        return std::string(buffer, static_cast<size_t>(n));
    }
}

namespace {

// Exit code 3 gives 3, and death by SIGKILL (9) gives 137.
int StatusOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

int WaitExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return StatusOf(status);
}

// A result of -1 can mean a timeout or a failed waitpid. After a timeout the child is still
// running and unreaped, so the caller has to deal with it, as Sandbox::stop does. The check comes
// before the deadline test, so a child that has already exited is collected even with a timeout of
// 0.
int WaitExitFor(pid_t pid, int timeoutMs) {
    int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return StatusOf(status);
        if (done < 0 && errno != EINTR) return -1;
        if (NowMs() >= deadline) return -1;
        usleep(200);
    }
}

}  // namespace nvsim::detail
