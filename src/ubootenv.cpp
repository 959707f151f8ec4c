// SPDX-License-Identifier: MIT
// Import of five identity items from the boot loader's environment, read
// with the environment tool when a new cache is loaded. Never written back.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "log.h"
#include "owners.h"
#include "tiers.h"

extern char **environ;

namespace nvkeep {
namespace {

constexpr const char *kLogUnit = "ubootenv";
constexpr size_t kCommandSize = 100;
constexpr size_t kValueSize = 100;
// The tool answers in tens of milliseconds, and well under a second on a
// phone busy with its boot; one that has not ended after this long never
// will (it hangs on its medium). The load holds the cache's lock meanwhile:
// five hung runs (20 s) stay inside the 30 s that a waiting process gives
// the lock. A time-out fails only its own row.
constexpr int kCommandSeconds = 4;

}  // namespace

const BootEnvRow BootEnvTable[kBootEnvRows] = {
    {201, "kelmo_ID_LCD_GLASS"},
    {202, "ethaddr"},
    {207, "kelmo_MODEL_NUM"},
    {208, "kelmo_HW_VER"},
    {209, "kelmo_GEN_VER"},
};

int64_t NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

namespace {

// Runs "/bin/sh -c command" with its standard output on a pipe closed on
// exec, as popen(command, "re") does, but as the leader of a process group
// of its own, so that a command that never ends can be stopped. Empty (pid
// -1) with errno set when the child cannot be started.
CommandPipe StartCommand(const char *command) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return CommandPipe();
    Descriptor readEnd(ends[0]), writeEnd(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    char shell[] = "sh", option[] = "-c";
    char *argv[] = {shell, option, const_cast<char *>(command), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    writeEnd.reset();
    if (rc != 0) {
        readEnd.reset();
        errno = rc;
        return CommandPipe();
    }
    return CommandPipe(readEnd.release(), pid);
}

}  // namespace

Answer ReadFirstLine(int fd, char *value, size_t size, int64_t deadlineMs) {
    size_t length = 0;
    bool lineDone = false;
    for (;;) {
        const int64_t left = deadlineMs - NowMs();
        pollfd ready = {fd, POLLIN, 0};
        const int polled = left > 0 ? poll(&ready, 1, static_cast<int>(left)) : 0;
        if (polled == 0) return Answer::kTimedOut;
        char chunk[256];
        const ssize_t got = polled < 0 ? -1 : read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Answer::kFailed;
        if (got == 0) break;
        for (ssize_t i = 0; i < got && !lineDone; ++i) {
            value[length++] = chunk[i];
            lineDone = chunk[i] == '\n' || length == size - 1;
        }
    }
    value[length] = '\0';
    // Only one newline at the end goes; a carriage return before it stays.
    if (length > 0 && value[length - 1] == '\n') value[length - 1] = '\0';
    return Answer::kRead;
}

// For each variable, the first line of the tool's answer without its
// newline goes into the item; a failed row leaves its item untouched and
// does not stop the others.
int ReadEnv(ItemRecord *items) {
    int result = 0;
    for (const auto &row : BootEnvTable) {
        char command[kCommandSize];
        int needed = snprintf(command, sizeof command, "/sbin/fw_printenv -n %s 2> /dev/null", row.variable);
        if (needed < 0 || static_cast<size_t>(needed) >= sizeof command) {
            NVLOG("cmd buffer too small\n");
            result = -1;
            continue;
        }
        CommandPipe child = StartCommand(command);
        if (child.fd() < 0) {
            NVLOG("popen(\"%s\") failed: errno=%d\n", command, errno);
            result = -1;
            continue;
        }
        char value[kValueSize];
        const int64_t deadline = NowMs() + kCommandSeconds * 1000;
        Answer answer = ReadFirstLine(child.fd(), value, sizeof value, deadline);
        // The tool closed its output, so it is ending: look again soon, then
        // less often.
        for (useconds_t pause = 50; answer == Answer::kRead && !child.Ended(); pause = pause < 8000 ? 2 * pause : pause) {
            if (NowMs() >= deadline) answer = Answer::kTimedOut;
            else usleep(pause);
        }
        if (answer == Answer::kTimedOut) {
            child.Stop();
            NVLOG("Timed out after %d s waiting for \"%s\": stopped it\n", kCommandSeconds, command);
            result = -1;
            continue;
        }
        if (answer == Answer::kFailed) {
            NVLOG("fgets() failed: errno=%d\n", errno);
            result = -1;
            continue;
        }
        // A value too long for an item is reported by StoreItem and skipped.
        StoreItem(value, &items[row.dataIndex]);
    }
    return result;
}

}  // namespace nvkeep
