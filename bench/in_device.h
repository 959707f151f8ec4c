// SPDX-License-Identifier: MIT
// What the bench programs that run inside a simulated device share: the
// library as the device's programs load it, the clock, and running a
// helper program quietly.
#pragma once

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

namespace bench {

constexpr const char *kNeedsDevice = "needs a simulated device: run `ninja bench`";

inline int64_t NowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Inside a device (`ninja bench`), or the benchmark is skipped with the reason.
inline bool InDevice(benchmark::State &state) {
    if (getenv("NVKEEP_BENCH_DEVICE") != nullptr) return true;
    state.SkipWithError(kNeedsDevice);
    return false;
}

// The library under test, opened once; null outside a device.
inline void *DeviceLibrary() {
    static void *handle = getenv("NVKEEP_BENCH_DEVICE") ? dlopen(NVKEEP_LIBRARY_PATH, RTLD_NOW) : nullptr;
    return handle;
}

// One exported call of the library; null when the library or the call is missing.
template <typename Call>
Call LibraryCall(const char *name) {
    void *handle = DeviceLibrary();
    return handle == nullptr ? nullptr : reinterpret_cast<Call>(dlsym(handle, name));
}

// Runs the program with its output discarded; true when it exited with 0.
inline bool Run(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bench
