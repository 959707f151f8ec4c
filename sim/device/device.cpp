// SPDX-License-Identifier: MIT
// The simulated device: its folder, its files, its flash, and the processes
// run inside its sandbox.
//
// Folder of a device:
//   root/        seen as / inside the device (KelmoDir, KelmoStatic, run/mnt,
//                sbin/fw_printenv, sys/class/mtd/mtd0/name, sim/...)
//   root/sim/    the stand-ins' own files: bin/ (mount, umount, mkdir,
//                rmdir), bootenv/VAR (boot environment values),
//                fw_printenv.delay, ubi/ubi0_N (volume trees), logs, and
//                flash/ (image, control block, request log of the server, and the
//                NAND timing profile when the chip takes its time)
//   shm/         seen as /dev/shm
//   group        seen as /etc/group
//   mtd0         placeholder under the flash server's mount at /dev/mtd0
//   device.conf  what Open needs to know again
#include "device.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "ioctl_bridge.h"
#include "sandbox.h"
#include "spawn.h"
#include "tiers.h"
#include "whole_io.h"

extern char **environ;

namespace nvsim {
namespace {

namespace fs = std::filesystem;
using nvkeep::Descriptor;

// These are paths as the device sees them. Code that touches them from the host side sends them
// through hostPath first; the flash server gets them unchanged, because it runs inside the
// sandbox.
constexpr const char *kFlashFolder = "/sim/flash";
constexpr const char *kFlashImage = "/sim/flash/image";
constexpr const char *kFlashControl = "/sim/flash/control";
constexpr const char *kFlashLog = "/sim/flash/log";
constexpr const char *kFlashTiming = "/sim/flash/timing";  // only with a NAND timing profile
constexpr const char *kFlashServerLog = "/sim/flash/server.log";
constexpr const char *kBootEnvFolder = "/sim/bootenv";
constexpr const char *kFwPrintenvDelay = "/sim/fw_printenv.delay";
constexpr const char *kUbiMountFails = "/sim/ubi_mount_fails";
constexpr const char *kDevicePath = "PATH=/sim/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr uint32_t kDefaultFlashBlocks = 64;

// Every failure that stops an operation here leaves as a runtime_error with the same prefix;
// callers need no error codes.
[[noreturn]] void Fail(const std::string &what) { throw std::runtime_error("nvsim: " + what); }

// Makes the folder and its missing parents with the mode; folders that
// exist keep theirs.
void MakeFolder(const std::string &path, mode_t mode) {
    // Walks down one component at a time: for /a/b/c it tries /a, /a/b and /a/b/c. The root path
    // is empty for a relative path, which then counts from the working directory.
    fs::path folder = fs::path(path).root_path();
    for (const fs::path &part : fs::path(path).relative_path()) {
        folder /= part;
        if (mkdir(folder.c_str(), mode) == 0) {
            // mkdir cuts the mode by the umask: 01777 under umask 022 would come out as 01755, and
            // other users could not create files there. The chmod puts the full mode back, and
            // only on folders made just now.
            if (chmod(folder.c_str(), mode) != 0) Fail("cannot chmod " + folder.string() + ": " + strerror(errno));
        } else if (errno != EEXIST) {
            Fail("cannot create " + folder.string() + ": " + strerror(errno));
        }
    }
}

// Creates or replaces a whole file, making missing parent folders with 0755. Existing content is
// cut off at the open, so a failed write leaves a partial file behind.
void WriteHostFile(const std::string &path, const void *data, size_t size, mode_t mode) {
    MakeFolder(fs::path(path).parent_path().string(), 0755);
    Descriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (file.get() < 0) Fail("cannot create " + path + ": " + strerror(errno));
    if (!WriteAll(file.get(), data, size)) Fail("cannot write " + path + ": " + strerror(errno));
    // The mode given to open counts only for a new file and is reduced by the umask: 0666 under
    // umask 022 gives 0644. The logs need the real 0666, or processes of other users could not
    // append to them.
    if (fchmod(file.get(), mode) != 0) Fail("cannot chmod " + path + ": " + strerror(errno));
}

void WriteHostFile(const std::string &path, const std::string &content, mode_t mode) {
    WriteHostFile(path, content.data(), content.size(), mode);
}

// Reads the file whole and in binary, and throws if it cannot be opened. An empty file gives an
// empty string: the insertion then marks the stream as failed, but str() does not depend on that.
std::string ReadHostFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A final newline does not add an empty entry, while an empty line in the middle is kept:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> SplitLines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The host's /etc/group with craft defined by the device (or not at all).
std::string GroupFile(bool craft, gid_t gid) {
    std::string result;
    for (const std::string &line : SplitLines(ReadHostFile("/etc/group"))) {
        // A craft line of the host has to go in both cases: it would otherwise show up on a device
        // without the group, or stand next to the device's own line with another gid.
        if (line.rfind("craft:", 0) != 0) result += line + "\n";
    }
    if (craft) result += "craft:x:" + std::to_string(gid) + ":\n";
    return result;
}

void CopyStandIn(const std::string &name, const std::string &hostTarget) {
    WriteHostFile(hostTarget, ReadHostFile(std::string(NVSIM_STANDIN_DIR) + "/" + name), 0755);
}

// Seconds as the stand-in's sleep wants them.
std::string DelayText(int ms) {
    char text[32];
    // The fraction is padded to three digits, or 50 ms would read as half a second: 50 gives
    // "0.050" and 1250 gives "1.250".
    snprintf(text, sizeof text, "%d.%03d\n", ms / 1000, ms % 1000);
    return text;
}

// Entries from the harness's own environment that the programs in the
// device need too (sanitizer and emulator settings).
bool PassedThrough(const std::string &entry) {
    // Three of these end in "=" and so match one variable exactly; "QEMU_" has none and lets the
    // whole family through.
    for (const char *prefix : {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "QEMU_"}) {
        if (entry.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// Builds the complete environment of a program; of the harness's own variables only those accepted
// by PassedThrough get in. Entries are kept by name, so a later one replaces an earlier one: fixed
// values first, then those of the harness, then the caller's. The result is sorted by name.
std::vector<std::string> DeviceEnvironment(const std::vector<std::string> &extra) {
    std::map<std::string, std::string> entries;
    // "LANG=C" is filed under "LANG". An entry without "=" is filed under its whole text.
    auto add = [&entries](const std::string &entry) { entries[entry.substr(0, entry.find('='))] = entry; };
    add(kDevicePath);
    add("HOME=/tmp");
    add("LANG=C");
    for (char **entry = environ; *entry != nullptr; ++entry) {
        if (PassedThrough(*entry)) add(*entry);
    }
#ifdef NVSIM_IOCTL_SHIM
    // Emulated programs reach the flash's MTD requests through the bridge.
    // The loader puts its own library folder for $LIB, so every program
    // finds the shim of its own architecture (see installPreload).
    add("QEMU_SET_ENV=LD_PRELOAD=/sim/preload/$LIB/libnvsim_ioctl_shim.so");
#endif
    // The caller's entries come last so that a case can override anything set above, PATH
    // included.
    for (const std::string &entry : extra) add(entry);
    std::vector<std::string> result;
    for (const auto &named : entries) result.push_back(named.second);
    return result;
}

#ifdef NVSIM_IOCTL_SHIM
// qemu-user keeps no robust futex list, and the library's first process of
// a boot says so in a line of its own. The phone's kernel keeps one (the VM
// suite shows it), so an emulated device drops that line from the output
// and the error output that the cases compare; a case that wants it writes
// the output to a file.
std::string WithoutEmulatorNote(const std::string &out) {
    const std::string note = "WARNING: this kernel keeps no robust futex list";
    std::string kept;
    for (size_t at = 0; at < out.size();) {
        // end is one past the newline, so a kept line keeps its newline; a last line without one
        // ends at the end of the text.
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        // A line is dropped only if it starts with the library's 16-character prefix and holds the
        // note as well. The search runs to the end of the whole text, so a hit at or after end
        // belongs to a later line and must not count.
        if (out.compare(at, 16, "libnvkeep (line ") != 0 || out.find(note, at) >= end) kept.append(out, at, end - at);
        at = end;
    }
    return kept;
}
#else
std::string WithoutEmulatorNote(const std::string &out) { return out; }
#endif

// Refuses to remove a folder that still has something mounted below it.
void RemoveFolder(const std::string &folder) {
    // The slash keeps a neighbour from matching: a mount below /tmp/nvsim-ab1 must not count for
    // /tmp/nvsim-ab.
    std::string prefix = folder + "/";
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, source, target;
        // The fifth field of a mountinfo line is the mount point; the four before it are read only
        // to get past them.
        fields >> id >> parent >> device >> source >> target;
        // Deleting through a live bind mount would remove the host's files behind it, so one mount
        // at or below the folder is enough to leave everything in place.
        if (target.rfind(prefix, 0) == 0 || target == folder) {
            fprintf(stderr, "nvsim: %s still has mounts, left in place\n", folder.c_str());
            return;
        }
    }
    std::error_code error;
    // The error code form does not throw on a failed removal, which matters because the destructor
    // and a catch block call this.
    fs::remove_all(folder, error);
}

}  // namespace

// Everything a Device knows, both the saved part (gid, flash, shm size, missing libraries) and the
// part that lives only as long as the object. Device owns it through a plain pointer that its
// destructor deletes.
struct Device::State {
    std::string folder;
    // Set only by the constructor that makes its own folder under the temporary directory; the
    // destructor then removes the folder. Devices from Create and Open leave theirs on disk.
    bool temporary = false;
    gid_t craftGid = 4242;
    uint64_t shmBytes = 0;
    bool hasFlash = false;
    std::vector<std::string> missingFiles;  // host files of missing libraries, emptied in the sandbox
    // Mapped only when hasFlash is set; Device::flash checks that before it hands out the block.
    FlashControlMap control;

    std::mutex mutex;  // guards sandbox and running
    std::unique_ptr<detail::Sandbox> sandbox;
    std::set<pid_t> running;  // started, not yet waited for

    std::string root() const { return folder + "/root"; }

    // Translates a path inside the device to the host file behind it and throws where there is
    // none. The special cases must come before the list of hidden folders, since /dev/shm,
    // /etc/group and /dev/mtd0 lie below hidden ones.
    std::string hostPath(const std::string &devicePath) const {
        if (devicePath.empty() || devicePath[0] != '/') Fail("not an absolute device path: " + devicePath);
        // substr(8) cuts off "/dev/shm", so /dev/shm/x becomes shm/x in the device's folder. The
        // slash in the test keeps a name such as /dev/shmem out; that one ends in the refusal
        // below.
        if (devicePath == "/dev/shm" || devicePath.rfind("/dev/shm/", 0) == 0) return folder + "/shm" + devicePath.substr(8);
        if (devicePath == "/etc/group") return folder + "/group";
        if (devicePath == "/dev/mtd0") return folder + "/mtd0";  // the placeholder under the server's mount
        // These are the host's or the kernel's inside the device.
        for (const char *hidden : {"/usr", "/etc", "/dev", "/proc", "/bin", "/lib"}) {
            size_t length = strlen(hidden);
            // Matches whole components only: /etc/passwd is refused, while /etcetera passes and
            // lands under root.
            if (devicePath.compare(0, length, hidden) == 0 && (devicePath.size() == length || devicePath[length] == '/')) {
                Fail("no host path for " + devicePath);
            }
        }
        return root() + devicePath;
    }

    // Plain "key value" lines, the form readConf takes apart. The library paths go into a file of
    // their own, one per line, because a path may contain spaces. Binds are not saved, so a
    // reopened device starts without them.
    void writeConf() const {
        WriteHostFile(folder + "/device.conf",
                      "craftGid " + std::to_string(craftGid) + "\nflash " + (hasFlash ? "1" : "0") +
                          "\nshmBytes " + std::to_string(shmBytes) + "\n",
                      0644);
        std::string missing;
        for (const std::string &file : missingFiles) missing += file + "\n";
        WriteHostFile(folder + "/missing-libraries", missing, 0644);
    }

    void readConf() {
        // Throws when device.conf is absent, which is how Open turns down a folder that holds no
        // finished device.
        std::istringstream in(ReadHostFile(folder + "/device.conf"));
        std::string key;
        long value = 0;
        // Reads pairs until the input ends or a value is not a number. Unknown keys are passed
        // over, and a key that is absent leaves the member's default.
        while (in >> key >> value) {
            if (key == "craftGid") craftGid = static_cast<gid_t>(value);
            if (key == "flash") hasFlash = value != 0;
            if (key == "shmBytes") shmBytes = static_cast<uint64_t>(value);
        }
        std::error_code error;
        if (!fs::exists(folder + "/missing-libraries", error)) return;  // a device made before the list existed
        std::istringstream missing(ReadHostFile(folder + "/missing-libraries"));
        for (std::string file; std::getline(missing, file);) {
            if (!file.empty()) missingFiles.push_back(file);
        }
    }

    // Every copy of the library under /usr/lib and its per-architecture folders.
    void findMissingFiles(const std::vector<std::string> &sonames) {
        // Looks in /usr/lib and the folders directly below it, no deeper. A library found in
        // several places is listed once for each path; one that is found nowhere adds nothing and
        // is no error.
        for (const std::string &soname : sonames) {
            // An empty name would match the searched folders themselves, and a slash would lead
            // the search out of them.
            if (soname.empty() || soname.find('/') != std::string::npos) Fail("unusable library name: " + soname);
            std::error_code error;
            std::vector<fs::path> folders = {"/usr/lib"};
            for (const fs::directory_entry &entry : fs::directory_iterator("/usr/lib", error)) {
                if (entry.is_directory(error)) folders.push_back(entry.path());
            }
            for (const fs::path &libFolder : folders) {
                fs::path file = libFolder / soname;
                if (fs::exists(file, error)) missingFiles.push_back(file.string());
            }
        }
    }

    void installStandIns(bool fwPrintenv) const {
        for (const char *tool : {"mount", "umount", "mkdir", "rmdir"}) {
            CopyStandIn(tool, hostPath(std::string("/sim/bin/") + tool));
        }
        if (fwPrintenv) CopyStandIn("fw_printenv", hostPath("/sbin/fw_printenv"));
#ifdef NVSIM_IOCTL_SHIM
        installPreload();
#endif
    }

#ifdef NVSIM_IOCTL_SHIM
    // The shim for each architecture's library folder: the emulated one and
    // the native ones that emulated programs start.
    void installPreload() const {
        std::vector<std::pair<std::string, std::string>> shims = {
            {NVSIM_TARGET_LIB, NVSIM_IOCTL_SHIM},
            {"x86_64-linux-gnu", ToolsDir() + "/libnvsim_ioctl_shim.so"},
            {"aarch64-linux-gnu", ToolsDir() + "/libnvsim_ioctl_shim.so"}};
        for (const auto &shim : shims) {
            // Checked here because the loader merely warns about a preload library it cannot find
            // and runs the program without it.
            if (access(shim.second.c_str(), R_OK) != 0) Fail("the ioctl shim " + shim.second + " is not built");
            std::string libFolder = hostPath("/sim/preload/lib/" + shim.first);
            MakeFolder(libFolder, 0755);
            std::error_code error;
            // A reopened device still has the link from last time, and create_symlink fails on an
            // existing name. A failed removal needs no check of its own, since the next call then
            // reports the error.
            fs::remove(libFolder + "/libnvsim_ioctl_shim.so", error);
            fs::create_symlink(shim.second, libFolder + "/libnvsim_ioctl_shim.so", error);
            if (error) Fail("cannot link the ioctl shim: " + error.message());
        }
    }
#endif

    void build(const DeviceDescription &description);
    void buildFlash(const FlashDescription &flash);
    detail::Sandbox &sandboxLocked();
    std::vector<std::pair<std::string, std::string>> binds;  // host path, device path
};

// Fills an empty folder from the description. The description's own files come after all generated
// ones in the tree, so they can replace any of them, and device.conf is written last, so a build
// that throws leaves a folder that Open refuses. Cleaning up after a throw is the caller's part.
void Device::State::build(const DeviceDescription &description) {
    craftGid = description.craftGid;
    shmBytes = description.shmBytes;
    hasFlash = description.flash.has_value();
    MakeFolder(root(), 0755);
    // World-writable with the sticky bit, as usual for /dev/shm and /tmp: every user may create
    // files, but not delete those of others.
    MakeFolder(folder + "/shm", 01777);
    for (const char *name : {"/KelmoDir", "/KelmoStatic", "/run/mnt", "/sbin", "/sim/bin", kBootEnvFolder,
                             "/sim/ubi/ubi0_0", "/sim/ubi/ubi0_1"}) {
        MakeFolder(hostPath(name), 0755);
    }
    MakeFolder(hostPath("/tmp"), 01777);
    if (description.nvdataDir) MakeFolder(hostPath(nvkeep::kNvdataDir), 0755);
    // Merged /usr: /bin, /lib, /lib64 ... are links into the read-only /usr.
    for (const char *name : {"bin", "lib", "lib32", "lib64", "libx32"}) {
        std::error_code error;
        fs::path host = fs::path("/") / name;
        // Where the host has a real folder or nothing under this name, no link is made.
        if (!fs::is_symlink(host, error)) continue;
        // The link's text is copied as it is, so a relative target such as usr/bin leads to the
        // device's /usr.
        fs::create_symlink(fs::read_symlink(host), fs::path(root()) / name, error);
        if (error) Fail("cannot link " + host.string() + ": " + error.message());
    }
    WriteHostFile(folder + "/group", GroupFile(description.craftGroup, description.craftGid), 0644);

    installStandIns(description.fwPrintenvPresent);
    for (const auto &variable : description.bootEnv) {
        // The name becomes a file name in the bootenv folder. A slash would place the file
        // elsewhere, and the ban on a leading dot also covers "." and "..".
        if (variable.first.empty() || variable.first.find('/') != std::string::npos || variable.first[0] == '.') {
            Fail("unusable boot environment variable name: " + variable.first);
        }
        // The value is stored byte for byte, with no newline added.
        WriteHostFile(hostPath(std::string(kBootEnvFolder) + "/" + variable.first), variable.second, 0644);
    }
    if (description.fwPrintenvDelayMs > 0) WriteHostFile(hostPath(kFwPrintenvDelay), DelayText(description.fwPrintenvDelayMs), 0644);
    // Every user's processes append to the logs.
    WriteHostFile(hostPath(kFwPrintenvLog), "", 0666);
    WriteHostFile(hostPath(kCommandLog), "", 0666);

    // The keys are paths within the volume; WriteHostFile makes any folders they need.
    for (const auto &file : description.ubi0) WriteHostFile(hostPath("/sim/ubi/ubi0_0/" + file.first), file.second, 0644);
    for (const auto &file : description.ubi1) WriteHostFile(hostPath("/sim/ubi/ubi0_1/" + file.first), file.second, 0644);
    // The file is empty, so its presence alone carries the setting.
    if (description.ubiMountFails) WriteHostFile(hostPath(kUbiMountFails), "", 0644);

    if (description.flash) buildFlash(*description.flash);
    findMissingFiles(description.missingLibraries);
    for (const auto &file : description.files) {
        std::string path = hostPath(file.first);
        WriteHostFile(path, file.second.content, file.second.mode);
        // lchown changes the entry itself and does not follow a link. Handing a file to another
        // user takes privileges, so a description with foreign owners throws when the harness
        // lacks them.
        if (lchown(path.c_str(), file.second.owner, file.second.group) != 0) Fail("cannot chown " + path);
    }
    writeConf();
}

void Device::State::buildFlash(const FlashDescription &flash) {
    std::vector<uint8_t> image = flash.image;
    // With no image given, the flash starts erased, all bytes 0xff. An erase size of 131072 gives
    // 64 * 131072 = 8388608 bytes.
    if (image.empty()) image.assign(static_cast<size_t>(kDefaultFlashBlocks) * flash.eraseSize, 0xff);
    // The test for zero must come first, as it keeps the remainder from dividing by zero. A zero
    // erase size with no image also ends here.
    if (flash.eraseSize == 0 || image.size() % flash.eraseSize != 0) Fail("flash image is not a whole number of blocks");
    // The control block takes the size as 32 bits; the cast below would cut a larger one short.
    if (image.size() > UINT32_MAX) Fail("flash image too large");
    // Open to the owner alone, so that a device program under another ordinary uid cannot reach
    // the image around the MTD device.
    MakeFolder(hostPath(kFlashFolder), 0700);
    WriteHostFile(hostPath(kFlashImage), image.data(), image.size(), 0600);
    WriteHostFile(hostPath(kFlashLog), "", 0600);
    if (!flash.timing.empty()) WriteHostFile(hostPath(kFlashTiming), flash.timing, 0644);
    std::string controlPath = hostPath(kFlashControl);
    if (!CreateFlashControl(controlPath, static_cast<uint32_t>(image.size()), flash.eraseSize, flash.pageSize)) {
        Fail("cannot create the flash control block: " + std::string(strerror(errno)));
    }
    // Mapped before any server exists, so the bad blocks marked below are in the control file when
    // the server first starts.
    control = FlashControlMap(controlPath);
    for (uint32_t block : flash.badBlocks) {
        // Blocks count from 0: with 64 blocks, 63 is the last valid number.
        if (block >= control.block().blocks) Fail("bad block " + std::to_string(block) + " is beyond the flash");
        control.block().faults[block].bad = 1;
    }
    WriteHostFile(hostPath("/sys/class/mtd/mtd0/name"), flash.name, 0444);
    WriteHostFile(folder + "/mtd0", "", 0600);
}

// Returns the sandbox, making it on first use. The caller must hold the mutex, and the reference
// is good only until reboot or the destructor resets the pointer.
detail::Sandbox &Device::State::sandboxLocked() {
    if (sandbox) return *sandbox;
    detail::SandboxLayout layout;
    layout.root = root();
    layout.group = folder + "/group";
    layout.shm = folder + "/shm";
    layout.shmBytes = shmBytes;
    layout.errorLog = folder + "/sandbox.log";
    layout.readOnlyBinds.push_back(NVSIM_BUILD_DIR);
    std::string tools = ToolsDir();
    // Tools below the build folder are already covered by its bind. The added slash makes /b/tools
    // count as below /b, but not /b-arm/tools.
    if (tools.rfind(std::string(NVSIM_BUILD_DIR) + "/", 0) != 0) layout.readOnlyBinds.push_back(tools);
    // Made here, readable by every user: bubblewrap would make them 0700.
    for (const std::string &bound : layout.readOnlyBinds) MakeFolder(root() + bound, 0755);
    layout.emptiedFiles = missingFiles;
    layout.binds = binds;
    // A bind needs a target of the same kind as its source: a folder for a folder, a file for the
    // rest. A target file that exists is left untouched, since it may be part of the device.
    for (const auto &bind : binds) {
        std::error_code error;
        if (fs::is_directory(bind.first, error)) MakeFolder(root() + bind.second, 0755);
        else if (!fs::exists(root() + bind.second, error)) {
            MakeFolder(fs::path(root() + bind.second).parent_path().string(), 0755);
            WriteHostFile(root() + bind.second, "", 0644);
        }
    }
    if (hasFlash) {
        std::string server = tools + "/nvsim-flashd";
        if (access(server.c_str(), X_OK) != 0) Fail("the flash server " + server + " is not built");
        layout.flashPlaceholder = folder + "/mtd0";
        layout.serverCommand = {server, "--image", kFlashImage, "--control", kFlashControl, "--log", kFlashLog};
        // The file itself decides, not the description, so a reopened device keeps its timing
        // profile.
        if (access(hostPath(kFlashTiming).c_str(), F_OK) == 0) {
            layout.serverCommand.insert(layout.serverCommand.end(), {"--timing", kFlashTiming});
        }
        // Added after the optional arguments so that the mount point stays last on the command
        // line.
        layout.serverCommand.insert(layout.serverCommand.end(), {"--ready-fd", "3", "/dev/mtd0"});
        layout.serverLog = kFlashServerLog;
#ifdef NVSIM_IOCTL_SHIM
        // Unlike the server's arguments, the socket is given as a host path.
        layout.bridgeCommand = {tools + "/nvsim-ioctld", "--socket", hostPath(kIoctlSocket), "--ready-fd", "3"};
#endif
    }
    // The pointer is set only once the construction has succeeded; if it throws, the next start
    // tries again from the beginning.
    sandbox = std::make_unique<detail::Sandbox>(layout);
    return *sandbox;
}

// Makes a device in a fresh temporary folder. The state stays in a unique_ptr until the build is
// done, because ~Device does not run for an object whose constructor throws.
Device::Device(const DeviceDescription &description) : state_(nullptr) {
    auto state = std::make_unique<State>();
    const char *tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the folder would be made directly under /.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nvsim-XXXXXX";
    // mkdtemp writes the name it chose over the X's, so pattern holds the real folder afterwards.
    if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp: " + std::string(strerror(errno)));
    state->folder = pattern;
    state->temporary = true;
    try {
        state->build(description);
    } catch (...) {
        // Does by hand what the destructor would have done: lets go of the control block, then
        // removes the half-built folder.
        state->control = FlashControlMap();
        RemoveFolder(state->folder);
        throw;
    }
    state_ = state.release();
}

Device::Device(std::unique_ptr<State> state) : state_(state.release()) {}

// Makes a device that outlives the object. The folder may be absent or empty; if the build fails,
// what was made so far stays there.
std::unique_ptr<Device> Device::Create(const std::string &folder, const DeviceDescription &description) {
    std::error_code error;
    // is_empty reports false on an error, so a folder that cannot be looked into is refused too.
    if (fs::exists(folder, error) && !fs::is_empty(folder, error)) Fail(folder + " exists and is not empty");
    auto state = std::make_unique<State>();
    // Made absolute at once, so a later change of the working directory does not move the device.
    state->folder = fs::absolute(folder).lexically_normal().string();
    // Normalizing keeps a final slash: /a/./b/ becomes /a/b/. It is cut because paths are built by
    // appending "/root" and the like.
    if (state->folder.size() > 1 && state->folder.back() == '/') state->folder.pop_back();
    state->build(description);
    return std::unique_ptr<Device>(new Device(std::move(state)));
}

// Takes up a device that Create left on disk. readConf must run first, as it tells whether there
// is a control block to map. The contents of root, shm and the flash stay as they were.
std::unique_ptr<Device> Device::Open(const std::string &folder) {
    auto state = std::make_unique<State>();
    state->folder = fs::absolute(folder).lexically_normal().string();
    if (state->folder.size() > 1 && state->folder.back() == '/') state->folder.pop_back();
    state->readConf();
    std::error_code error;
    state->installStandIns(fs::exists(state->hostPath("/sbin/fw_printenv"), error));
    if (state->hasFlash) state->control = FlashControlMap(state->hostPath(kFlashControl));
    return std::unique_ptr<Device>(new Device(std::move(state)));
}

// Takes things down from the inside out: processes, sandbox, control block, then the folder if it
// is temporary. A Process still held by a caller must not be passed to wait afterwards.
Device::~Device() {
    {
        // The inner scope releases the lock before the state, and the mutex in it, is deleted.
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Their pipes belong to the caller's Process records.
        for (pid_t pid : state_->running) {
            kill(pid, SIGKILL);
            // Collects the killed child so that it does not stay behind as a zombie.
            detail::WaitExit(pid);
        }
        state_->running.clear();
        state_->sandbox.reset();
    }
    state_->control = FlashControlMap();
    if (state_->temporary) RemoveFolder(state_->folder);
    delete state_;
}

const std::string &Device::folder() const { return state_->folder; }

// Starts a program in the sandbox and returns without waiting for it. The lock is held throughout,
// so two threads cannot both make the sandbox, and the pid is recorded before anyone else can look
// at the set.
Process Device::start(const std::vector<std::string> &argv, const RunOptions &options) {
    if (argv.empty()) Fail("start: no program");
    std::lock_guard<std::mutex> lock(state_->mutex);
    detail::SpawnRequest request;
    request.argv = state_->sandboxLocked().enter(options.uid, options.gid, options.groups, argv, options.workDir);
    request.env = DeviceEnvironment(options.env);
    request.umask = options.umask;
    request.stdinFd = options.stdinFd;
    detail::Spawned spawned = detail::Spawn(request);
    state_->running.insert(spawned.pid);
    Process process;
    process.pid = spawned.pid;
    process.outFd = std::move(spawned.outFd);
    process.errFd = std::move(spawned.errFd);
    // The time runs from here, not from the call of wait: with a timeout of 5000 ms and a wait
    // that comes 3000 ms later, 2000 ms are left.
    process.deadlineMs = detail::NowMs() + options.timeoutMs;
    return process;
}

// The probe is the program and each command becomes one argument of it, spaces included.
Process Device::startCall(const std::vector<std::string> &commands, const RunOptions &options) {
    std::vector<std::string> argv = {ProbePath()};
    argv.insert(argv.end(), commands.begin(), commands.end());
    return start(argv, options);
}

// Gathers the remaining output until the program is done or its deadline passes, then its exit
// status. Text already read by waitForOutput is still in the record, so the result holds the whole
// output.
RunResult Device::wait(Process &process) {
    // Also catches a second wait, as the pid is set to -1 below. Without this check, kill would
    // get 0 or -1, which signal the harness's process group or every process it may signal.
    if (process.pid <= 0) Fail("wait: no process");
    detail::ReadEnd end = detail::ReadOutput(process.outFd, process.errFd, process.out, process.err, process.deadlineMs);
    if (end == detail::ReadEnd::TimedOut) {
        // What was read before the timeout is kept and returned, with a note added to the error
        // output.
        kill(process.pid, SIGKILL);
        process.err += "nvsim: timed out, killed\n";
    }
    process.outFd.reset();
    process.errFd.reset();
    RunResult result;
    // Done without the lock, so that other threads can start and wait for programs meanwhile.
    result.status = detail::WaitExit(process.pid);
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->running.erase(process.pid);
    }
    process.pid = -1;
    // Filtered here and not while reading, because a single read may end in the middle of the line
    // to be dropped. waitForOutput therefore still sees that line.
    result.out = WithoutEmulatorNote(process.out);
    result.err = WithoutEmulatorNote(process.err);  // where the tools send the library's messages
    process.out.clear();
    process.err.clear();
    return result;
}

// Returns true once the text has shown up, and false when it has not by the time reading stops.
// Running out of time here does not kill the program; wait must still be called.
bool Device::waitForOutput(Process &process, const std::string &text, int timeoutMs) {
    // The program's own deadline still holds: asking for 5000 ms when 2000 are left waits at most
    // 2000.
    int64_t deadline = std::min(detail::NowMs() + timeoutMs, process.deadlineMs);
    return detail::ReadOutput(process.outFd, process.errFd, process.out, process.err, deadline, text) ==
           detail::ReadEnd::Found;
}

RunResult Device::run(const std::vector<std::string> &argv, const RunOptions &options) {
    Process process = start(argv, options);
    return wait(process);
}

RunResult Device::call(const std::vector<std::string> &commands, const RunOptions &options) {
    Process process = startCall(commands, options);
    return wait(process);
}

// The sandbox reads the binds once, when it is made, so a later one would have no effect and is
// refused. After a reboot binds are accepted again, and the earlier ones stay in force.
void Device::bind(const std::string &hostPath, const std::string &devicePath) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->sandbox) Fail("bind: the device is already running");
    if (devicePath.empty() || devicePath[0] != '/') Fail("bind: not an absolute device path: " + devicePath);
    state_->binds.emplace_back(hostPath, devicePath);
}

// Drops what a restart loses, the sandbox and the contents of /dev/shm, and keeps root and the
// flash image. The sandbox goes first, before shm is emptied and the control block is changed. The
// next start makes a new one.
void Device::reboot() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->sandbox.reset();
    std::error_code error;
    // Only the entries are removed; the folder itself stays and with it its 01777 mode.
    for (const auto &entry : fs::directory_iterator(state_->folder + "/shm", error)) fs::remove_all(entry.path(), error);
    if (state_->hasFlash) PowerOnFlash(state_->control.block());
}

std::string Device::hostPath(const std::string &devicePath) const { return state_->hostPath(devicePath); }

std::string Device::readFile(const std::string &devicePath) const { return ReadHostFile(hostPath(devicePath)); }

void Device::writeFile(const std::string &devicePath, const std::string &content, mode_t mode) {
    WriteHostFile(hostPath(devicePath), content, mode);
}

bool Device::exists(const std::string &devicePath) const {
    struct stat st {};
    // lstat looks at the entry itself, so a link whose target is gone still counts as existing.
    return lstat(hostPath(devicePath).c_str(), &st) == 0;
}

std::vector<std::string> Device::readLines(const std::string &devicePath) const {
    // A file that is not there reads as no lines, whereas readFile throws for it.
    if (!exists(devicePath)) return {};
    return SplitLines(readFile(devicePath));
}

namespace {

// Opens root + devicePath without following a link at any component below
// root: a process of the device may have replaced any folder on the way
// with a link to the host's files (O_NOFOLLOW alone covers the last one).
int OpenBeneath(const std::string &root, const std::string &devicePath, int flags) {
    Descriptor folder(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Starts after the leading slash, so devicePath must be absolute.
    size_t from = 1;
    // For /sim/flash/image the loop opens sim and then flash, each relative to the folder before
    // it, and leaves image for the last openat. A component that is a link or no folder makes the
    // open fail and ends the loop.
    for (size_t slash; folder.get() >= 0 && (slash = devicePath.find('/', from)) != std::string::npos; from = slash + 1) {
        const std::string component = devicePath.substr(from, slash - from);
        folder = Descriptor(openat(folder.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (folder.get() < 0) return -1;
    return openat(folder.get(), devicePath.substr(from).c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

// The reference points into the mapping, so it is valid only as long as the device. Changes
// through it go to the control file whose path the server is given.
FlashControlBlock &Device::flash() {
    if (!state_->hasFlash) Fail("the device has no flash");
    return state_->control.block();
}

std::vector<uint8_t> Device::flashContent() const {
    if (!state_->hasFlash) Fail("the device has no flash");
    // Not through a link that a process of the device may have put there.
    const std::string path = hostPath(kFlashImage);
    Descriptor file(OpenBeneath(state_->root(), kFlashImage, O_RDONLY));
    if (file.get() < 0) Fail("cannot open " + path + ": " + strerror(errno));
    std::vector<uint8_t> image;
    uint8_t chunk[65536];
    // One read may bring less than a full chunk, so only a result of 0 ends the loop.
    for (ssize_t n; (n = read(file.get(), chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Fail("cannot read " + path + ": " + strerror(errno));
        image.insert(image.end(), chunk, chunk + n);
    }
    return image;
}

void Device::setFlashContent(const std::vector<uint8_t> &image) {
    FlashControlBlock &control = flash();
    // The size is fixed in the control block when the device is built, and a shorter image would
    // leave old bytes at the end of the file.
    if (image.size() != control.size) Fail("setFlashContent: the image must keep the flash's size");
    // Written in place: the server keeps the file open.
    std::string path = hostPath(kFlashImage);
    Descriptor file(OpenBeneath(state_->root(), kFlashImage, O_WRONLY));
    if (file.get() < 0) Fail("cannot open " + path + ": " + strerror(errno));
    size_t done = 0;
    // pwrite may take only part of the data, so each round goes on at done. A result of 0 counts
    // as failure, as the loop would otherwise not end. A failure midway leaves new content
    // followed by old.
    while (done < image.size()) {
        ssize_t n = pwrite(file.get(), image.data() + done, image.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Fail("cannot write " + path + ": " + strerror(errno));
        done += static_cast<size_t>(n);
    }
}

std::vector<std::string> Device::flashLog() const {
    if (!state_->hasFlash) Fail("the device has no flash");
    return readLines(kFlashLog);
}

void Device::clearFlashLog() {
    if (!state_->hasFlash) Fail("the device has no flash");
    // Emptied in place, so the log remains the same file with the same mode.
    if (truncate(hostPath(kFlashLog).c_str(), 0) != 0) Fail("cannot clear the flash log: " + std::string(strerror(errno)));
}

void Device::resetFlashCounters() { ResetFlashCounters(flash()); }

gid_t Device::craftGid() const { return state_->craftGid; }

// Both paths are fixed when the harness is built; the sandbox binds the tools folder read-only.
std::string ToolsDir() { return NVSIM_TOOLS_DIR; }
std::string ProbePath() { return NVSIM_PROBE_PATH; }

}  // namespace nvsim
