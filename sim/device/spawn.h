// SPDX-License-Identifier: MIT
// Starting host programs with their output captured, for the device harness.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "owners.h"

namespace nvsim::detail {

using nvkeep::Descriptor;

struct Pipe {
    Descriptor read, write;
};
Pipe MakePipe();  // both ends close-on-exec; throws std::runtime_error

struct SpawnRequest {
    std::vector<std::string> argv;  // argv[0] is an absolute path
    std::vector<std::string> env;
    mode_t umask = 022;
    int stdinFd = -1;   // -1: /dev/null
    int stdoutFd = -1;  // -1: a pipe, handed back in Spawned
    int stderrFd = -1;  // -1: a pipe, handed back in Spawned
    int fd3 = -1;       // passed on as descriptor 3 (-1: none)
};

struct Spawned {
    pid_t pid = -1;
    Descriptor outFd;  // read ends of the output pipes, if any
    Descriptor errFd;
};

// Forks and executes the request; throws std::runtime_error when the
// program cannot be started.
Spawned Spawn(const SpawnRequest &request);

int64_t NowMs();  // monotonic clock

enum class ReadEnd { Closed, Found, TimedOut };

// Reads both descriptors into out and err until both are at end of file
// (they are then closed), until out contains `until` (when not empty), or
// until the deadline.
ReadEnd ReadOutput(Descriptor &outFd, Descriptor &errFd, std::string &out, std::string &err, int64_t deadlineMs,
                   const std::string &until = {});

// Waits until fd is readable and returns what one read gives; empty at end
// of file or after the deadline.
std::string ReadSome(int fd, int64_t deadlineMs);

// Waits for the process and returns its exit status, or 128 + signal.
int WaitExit(pid_t pid);
// Like WaitExit, but gives up after timeoutMs and returns -1.
int WaitExitFor(pid_t pid, int timeoutMs);

}  // namespace nvsim::detail
