// SPDX-License-Identifier: MIT
// A simulated phone for one test case: a sandbox in which the device's fixed
// paths are real (private /dev/shm, group craft, /KelmoDir, /KelmoStatic,
// /run/mnt, /sbin/fw_printenv, /sys/class/mtd/mtd0/name, /dev/mtd0 served by
// the flash stand-in). Processes started with run() or call() are fresh
// processes inside it that load the real libnvkeep.so.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flash_control.h"
#include "format.h"
#include "owners.h"

namespace nvsim {

struct FlashDescription {
    std::vector<uint8_t> image;  // whole flash content, a multiple of eraseSize
    uint32_t eraseSize = nvkeep::format::kEraseBlockSize;  // the phone's, by default
    uint32_t pageSize = nvkeep::format::kPageSize;
    std::vector<uint32_t> badBlocks;
    std::string name = "kelmo_nand\n";  // content of /sys/class/mtd/mtd0/name
    // A NAND timing profile (sim/flash/nand_timing.h): the server then takes
    // the chip's time for every read, program and erase. Empty: no waiting.
    std::string timing;
};

struct DeviceFile {
    std::string content;
    mode_t mode = 0644;
    uid_t owner = 0;
    gid_t group = 0;
};

struct DeviceDescription {
    // Files inside the device by absolute path, e.g. "/KelmoDir/nvdata/EEPROM.dat",
    // "/KelmoStatic/lib/MIB/lib_sip_MIB.so", "/KelmoDir/application-data/.metadata".
    std::map<std::string, DeviceFile> files;
    bool nvdataDir = true;  // whether /KelmoDir/nvdata exists

    // What "/sbin/fw_printenv -n VAR" prints on standard output for each
    // variable, byte for byte (give the "\n" yourself). A variable that is
    // not here makes the tool print nothing and exit 1.
    std::map<std::string, std::string> bootEnv;
    bool fwPrintenvPresent = true;  // false: /sbin/fw_printenv does not exist
    int fwPrintenvDelayMs = 0;      // each run of the tool first sleeps this long
    // Every run of the tool appends its variable name and a newline to the
    // device file "/sim/fw_printenv.log", so tests can count loads.

    // Size of /dev/shm in bytes: 0 for a host folder of the device (see
    // hostPath); otherwise a tmpfs of this size inside the sandbox, which the
    // host does not see and which a reboot empties.
    uint64_t shmBytes = 0;

    bool craftGroup = true;  // whether /etc/group defines craft
    gid_t craftGid = 4242;

    std::optional<FlashDescription> flash;  // no value: no /dev/mtd0

    // Shared libraries the phone's system lacks, by soname (e.g.
    // "libcrypto.so.3"): each copy under /usr/lib is an empty file inside the
    // device, so the dynamic loader refuses it as on an image built without it.
    std::vector<std::string> missingLibraries;

    // Trees of the two UBI volumes /dev/ubi0_0 and /dev/ubi0_1 (paths relative
    // to the volume root, e.g. "KelmoStatic/lib/MIB/lib_h323_MIB.so").
    std::map<std::string, std::string> ubi0, ubi1;
    bool ubiMountFails = false;  // the mount stand-in fails every mount
};

struct RunOptions {
    uid_t uid = 0;
    gid_t gid = 0;       // real, effective and saved group
    std::vector<gid_t> groups;  // supplementary groups (none by default)
    mode_t umask = 022;
    std::vector<std::string> env;  // extra NAME=value entries
    int timeoutMs = 120000;        // then the process is killed (status 128 + 9)
    int stdinFd = -1;              // standard input of the process (-1: /dev/null); the caller keeps it
    std::string workDir;           // device folder the process starts in ("": /)
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;  // standard output, exactly
    std::string err;  // standard error
};

class Device;

// A process started with Device::start, waited for with Device::wait.
struct Process {
    pid_t pid = -1;
    nvkeep::Descriptor outFd;
    nvkeep::Descriptor errFd;
    std::string out;  // standard output read so far (by waitForOutput)
    std::string err;
    int64_t deadlineMs = 0;  // monotonic clock, from RunOptions.timeoutMs
};

// Device files the stand-ins append to: "/sbin/fw_printenv" logs each
// variable it is asked for; the mount, umount, mkdir and rmdir stand-ins log
// each command line (e.g. "umount /run/mnt/rfs_type_check").
constexpr const char *kFwPrintenvLog = "/sim/fw_printenv.log";
constexpr const char *kCommandLog = "/sim/mount.log";

class Device {
public:
    explicit Device(const DeviceDescription &description = {});  // in a temporary folder, removed by the destructor
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // A device kept in a folder of its own (made from description; the folder must
    // not exist or be empty), and one such device opened again. Files,
    // flash content, flash counters and /dev/shm persist there.
    static std::unique_ptr<Device> Create(const std::string &folder, const DeviceDescription &description = {});
    static std::unique_ptr<Device> Open(const std::string &folder);
    const std::string &folder() const;

    RunResult run(const std::vector<std::string> &argv, const RunOptions &options = {});
    // Runs the probe program "nvcall" with one argument per command.
    RunResult call(const std::vector<std::string> &commands, const RunOptions &options = {});
    Process start(const std::vector<std::string> &argv, const RunOptions &options = {});
    Process startCall(const std::vector<std::string> &commands, const RunOptions &options = {});
    RunResult wait(Process &process);
    // Reads the process's standard output into process.out until it contains
    // text; false when the process ends or timeoutMs passes first.
    bool waitForOutput(Process &process, const std::string &text, int timeoutMs = 60000);

    // Makes the host path hostPath visible, writable, at devicePath inside
    // the device; only before the first process is started.
    void bind(const std::string &hostPath, const std::string &devicePath);

    // A new boot: the shared-memory objects are gone, files and flash stay,
    // and a flash that lost power is powered on again.
    void reboot();

    // The host path of a device path (also "/dev/shm/...", which is a host
    // folder of the device, emptied by reboot), to look at or change files directly.
    std::string hostPath(const std::string &devicePath) const;
    std::string readFile(const std::string &devicePath) const;
    void writeFile(const std::string &devicePath, const std::string &content, mode_t mode = 0644);
    bool exists(const std::string &devicePath) const;
    std::vector<std::string> readLines(const std::string &devicePath) const;  // empty when missing

    // The flash stand-in's control block (faults, power loss, counters);
    // only for devices with a flash.
    FlashControlBlock &flash();
    std::vector<uint8_t> flashContent() const;
    void setFlashContent(const std::vector<uint8_t> &image);
    std::vector<std::string> flashLog() const;  // one line per request, see sim/flash
    void clearFlashLog();
    void resetFlashCounters();

    uid_t unprivilegedUid() const { return 1000; }
    gid_t craftGid() const;

private:
    struct State;
    explicit Device(std::unique_ptr<State> state);
    State *state_;
};

// Where the harness finds the stand-ins and the probe (the build's bin folder).
std::string ToolsDir();
std::string ProbePath();

}  // namespace nvsim
