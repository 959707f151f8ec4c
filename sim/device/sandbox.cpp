// SPDX-License-Identifier: MIT
// The bubblewrap sandbox of one simulated device.
#include "sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nvsim::detail {
namespace {

// Builds the mount namespace of a simulated device, starts the processes in it, and produces the
// command lines that let further programs join it. The constructor starts the optional bridge
// first, then bubblewrap with the init script, and waits for the pids the script prints and for
// the server's ready byte. The children share one pipe as standard input, and the harness holds
// its write end in keepAlive_, so closing that end tells them all to finish. stop() relies on this
// and kills only what outlasts its timeout, while enter() needs the init pid the constructor read.
constexpr const char *kBwrap = "/usr/bin/bwrap";
constexpr const char *kNsenter = "/usr/bin/nsenter";
constexpr const char *kSetpriv = "/usr/bin/setpriv";
constexpr int kStartTimeoutMs = 20000;
constexpr int kStopTimeoutMs = 5000;

// The sandbox's first process: starts the flash server (whose ready
// descriptor 3 it then closes for itself), reports its own pid and the
// server's, and lives until the harness closes its standard input.
constexpr const char *kInitScript = R"(log=$1; shift
server=
if [ $# -gt 0 ]; then "$@" </dev/null >"$log" 2>&1 & server=$!; fi
exec 3>&-
echo $$ $server
cat >/dev/null
if [ -n "$server" ]; then kill -TERM $server; wait $server; fi
)";

// A file that cannot be opened yields an empty string, so the error messages built from it lose
// only their detail.
std::string ReadWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

Sandbox::Sandbox(const SandboxLayout &layout) {
    Pipe alive = MakePipe();
    Pipe info = MakePipe();
    Pipe ready = MakePipe();
    // Opened once and shared by the bridge and bubblewrap: both write through one file offset, so
    // neither overwrites the other's messages.
    Descriptor errors(open(layout.errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (errors.get() < 0) throw std::runtime_error("cannot create " + layout.errorLog + ": " + strerror(errno));

    if (!layout.bridgeCommand.empty()) {
        Pipe bridgeReady = MakePipe();
        SpawnRequest bridge;
        bridge.argv = layout.bridgeCommand;
        bridge.stdinFd = alive.read.get();
        bridge.stdoutFd = errors.get();
        bridge.stderrFd = errors.get();
        bridge.fd3 = bridgeReady.write.get();
        bridgePid_ = Spawn(bridge).pid;
        // With the harness's copy closed, a bridge that exits early ends the pipe and ReadSome
        // returns at once instead of after 20000 ms.
        bridgeReady.write.reset();
        if (ReadSome(bridgeReady.read.get(), NowMs() + kStartTimeoutMs).empty()) {
            // A constructor that throws runs no destructor, so stop() is called by hand. The write
            // end must be in keepAlive_ by then, or the bridge would never see its input end.
            keepAlive_ = std::move(alive.write);
            stop();
            throw std::runtime_error("the ioctl bridge did not start: " + ReadWhole(layout.errorLog));
        }
    }

    // Bubblewrap carries out mount arguments in the order given, and a later mount hides what lies
    // beneath it. The root therefore comes first, and the mounts under /dev follow --dev.
    SpawnRequest request;
    // No --die-with-parent: that ties the sandbox to the thread that starts
    // it. It ends with the pipe to its standard input instead.
    request.argv = {kBwrap,
                    "--bind", layout.root, "/",
                    "--ro-bind", "/usr", "/usr",
                    "--ro-bind", "/etc", "/etc",
                    "--ro-bind", layout.group, "/etc/group",
                    "--dev", "/dev"};
    if (layout.shmBytes == 0) {
        request.argv.insert(request.argv.end(), {"--bind", layout.shm, "/dev/shm"});
    } else {
        // --perms and --size apply to the operation that follows them, so both must stay ahead of
        // --tmpfs.
        request.argv.insert(request.argv.end(), {"--perms", "1777", "--size", std::to_string(layout.shmBytes),
                                                 "--tmpfs", "/dev/shm"});
    }
    request.argv.insert(request.argv.end(), {"--proc", "/proc"});
    // The placeholder gives the flash server an existing file to mount over.
    if (!layout.flashPlaceholder.empty()) {
        request.argv.insert(request.argv.end(), {"--bind", layout.flashPlaceholder, "/dev/mtd0"});
    }
    if (!layout.serverCommand.empty()) {
        request.argv.insert(request.argv.end(), {"--dev-bind", "/dev/fuse", "/dev/fuse"});
    }
    for (const std::string &folder : layout.readOnlyBinds) {
        request.argv.insert(request.argv.end(), {"--ro-bind", folder, folder});
    }
    for (const std::string &file : layout.emptiedFiles) {
        request.argv.insert(request.argv.end(), {"--ro-bind", "/dev/null", file});
    }
    // Being last, these binds win over an earlier mount at the same device path.
    for (const auto &bind : layout.binds) {
        request.argv.insert(request.argv.end(), {"--bind", bind.first, bind.second});
    }
    request.argv.insert(request.argv.end(), {"--chdir", "/", "--", "/bin/sh", "-c", kInitScript, "sh",
                                             layout.serverLog});
    request.argv.insert(request.argv.end(), layout.serverCommand.begin(), layout.serverCommand.end());
    // This is the whole environment of the sandbox; nothing of the harness's own is passed on.
    request.env = {"PATH=/usr/bin:/bin"};
    request.stdinFd = alive.read.get();
    request.stdoutFd = info.write.get();
    request.stderrFd = errors.get();
    request.fd3 = ready.write.get();
    bwrapPid_ = Spawn(request).pid;
    keepAlive_ = std::move(alive.write);
    // The harness keeps just the ends it uses. A copy of a write end left open here would hide the
    // children's exit from the reads below.
    alive.read.reset();
    info.write.reset();
    ready.write.reset();

    // The init script reports its pids only once bubblewrap has set up every
    // mount, and the server writes its byte only once /dev/mtd0 is served.
    int64_t deadline = NowMs() + kStartTimeoutMs;
    Descriptor noFd;
    std::string line, ignored;
    ReadOutput(info.read, noFd, line, ignored, deadline, "\n");
    info.read.reset();
    // A report of "120 125" sets both pids. Without a server the line is "120", the second
    // extraction finds nothing and serverPid_ stays -1; an empty line leaves both at -1. No pid
    // namespace is requested, so these numbers are valid on the host too.
    std::istringstream fields(line);
    fields >> initPid_ >> serverPid_;
    if (initPid_ <= 0) {
        stop();
        throw std::runtime_error("the device's sandbox did not start: " + ReadWhole(layout.errorLog));
    }
    if (!layout.serverCommand.empty()) {
        // Shares the deadline of the pid report: if that took 15000 ms, the server has 5000 ms
        // left.
        if (ReadSome(ready.read.get(), deadline).empty()) {
            stop();
            // serverLog is a path inside the device, so the host reaches it by putting root in
            // front.
            throw std::runtime_error("the flash server did not start: " + ReadWhole(layout.root + layout.serverLog));
        }
    }
}

Sandbox::~Sandbox() { stop(); }

// Closing the pipe ends the script's cat, after which the script terminates the server and waits
// for it. Bubblewrap and the bridge are then each given up to 5000 ms before SIGKILL, and WaitExit
// reaps what was killed. Resetting the pids to -1 makes a second call harmless.
void Sandbox::stop() {
    keepAlive_.reset();
    if (bwrapPid_ > 0 && WaitExitFor(bwrapPid_, kStopTimeoutMs) < 0) {
        if (serverPid_ > 0) kill(serverPid_, SIGKILL);
        if (initPid_ > 0) kill(initPid_, SIGKILL);
        kill(bwrapPid_, SIGKILL);
        WaitExit(bwrapPid_);
    }
    bwrapPid_ = -1;
    if (bridgePid_ > 0 && WaitExitFor(bridgePid_, kStopTimeoutMs) < 0) {
        kill(bridgePid_, SIGKILL);
        WaitExit(bridgePid_);
    }
    bridgePid_ = -1;
}

std::vector<std::string> Sandbox::enter(uid_t uid, gid_t gid, const std::vector<gid_t> &groups,
                                        const std::vector<std::string> &argv, const std::string &workDir) const {
    // Given no value, --root and --wd take the init process's own root and working directory,
    // which --chdir set to /.
    std::vector<std::string> command = {kNsenter, "--mount", "--root", "--wd", "-t", std::to_string(initPid_), "--"};
    // For uid 1000, gid 1000 and groups 3 and 20 this adds --reuid=1000 --regid=1000
    // --groups=3,20. It has to follow nsenter, which needs the privileges that setpriv gives up.
    // With all ids 0 and no groups, the caller's ids are kept as they are.
    if (uid != 0 || gid != 0 || !groups.empty()) {
        std::string supplementary = groups.empty() ? "--clear-groups" : "--groups=";
        for (size_t i = 0; i < groups.size(); ++i) supplementary += (i == 0 ? "" : ",") + std::to_string(groups[i]);
        command.insert(command.end(), {kSetpriv, "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                                       supplementary, "--"});
    }
    // nsenter resolves its --wd=DIR outside the device's root; a shell
    // inside changes to it instead.
    if (!workDir.empty()) command.insert(command.end(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", workDir});
    // Behind the shell, workDir is $0 and these words are "$@", so they reach exec without being
    // split again. If cd fails, the program is not run.
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

}  // namespace nvsim::detail
