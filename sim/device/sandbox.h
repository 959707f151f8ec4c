// SPDX-License-Identifier: MIT
// One running sandbox of a simulated device: a bubblewrap mount namespace
// whose root is the device's folder, with the host's /usr and /etc read-only,
// and, when the device has a flash, the flash server serving /dev/mtd0 inside
// it. Processes join it with nsenter.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "spawn.h"

namespace nvsim::detail {

struct SandboxLayout {
    std::string root;               // host folder seen as /
    std::string group;              // host file seen as /etc/group
    std::string shm;                // host folder seen as /dev/shm
    uint64_t shmBytes = 0;          // not 0: /dev/shm is a tmpfs of this size instead
    std::string flashPlaceholder;   // host file seen as /dev/mtd0 ("": no /dev/mtd0)
    std::vector<std::string> serverCommand;  // flash server inside the sandbox, told --ready-fd 3 (empty: none)
    std::string serverLog;          // device path of the server's own output
    std::vector<std::string> readOnlyBinds;  // host folders seen at the same path
    std::vector<std::string> emptiedFiles;   // host files seen empty at the same path
    std::vector<std::pair<std::string, std::string>> binds;  // host path, device path (writable)
    std::string errorLog;           // host file for bubblewrap's own messages
    // The MTD request bridge for emulated programs (native, run outside the
    // sandbox, told --ready-fd 3; empty: none).
    std::vector<std::string> bridgeCommand;
};

class Sandbox {
public:
    // Returns once the namespace is set up and the flash server (if any) has
    // mounted /dev/mtd0; throws std::runtime_error otherwise.
    explicit Sandbox(const SandboxLayout &layout);
    ~Sandbox();  // stops the server, then the sandbox
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    // The command that runs argv inside the sandbox with the given ids and
    // supplementary groups, in workDir ("": the device's /).
    std::vector<std::string> enter(uid_t uid, gid_t gid, const std::vector<gid_t> &groups,
                                   const std::vector<std::string> &argv, const std::string &workDir = "") const;

private:
    void stop();

    pid_t bwrapPid_ = -1;
    pid_t initPid_ = -1;
    pid_t serverPid_ = -1;
    pid_t bridgePid_ = -1;
    Descriptor keepAlive_;  // the sandbox lives until this pipe closes
};

}  // namespace nvsim::detail
