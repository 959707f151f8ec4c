// SPDX-License-Identifier: MIT
// nvkeep-sim: a simulated desk phone kept in a folder, for trying the
// library and the nvkeep tool, and for testing one's own recovery from
// power cuts and bad blocks. Built on the device harness (sim/device).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "description.h"
#include "device.h"
#include "flash_report.h"
#include "kind.h"
#include "nand_timing.h"
#include "nvkeep.h"
#include "phone.h"
#include "streaming.h"

namespace nvkeep_sim {

namespace {

// Main prints this text to stderr with status 2 when no command is given, and to stdout with
// status 0 when help is asked for. The options and limits in it are plain text, kept in step by
// hand with the parsing in Create, RunOrShell, PowerCut, BadBlock and Flash and with kCommandHelp.
const char kHelp[] =
    "usage: nvkeep-sim COMMAND DIR [OPTIONS...]    (nvkeep-sim COMMAND --help, --version)\n"
    "\n"
    "nvkeep-sim: a simulated desk phone kept in a folder.\n"
    "\n"
    "  nvkeep-sim create DIR [--from DESCRIPTION] [--nand-timing=FILE|slc-typical]\n"
    "                                               make a new phone in DIR, and boot it\n"
    "  nvkeep-sim run DIR [--uid N] [--bind HOST[:PATH]]... [--no-cwd] -- COMMAND...\n"
    "                                               run a program on the phone\n"
    "  nvkeep-sim shell DIR [--uid N] [--bind HOST[:PATH]]... [--no-cwd]\n"
    "                                               a shell on the phone\n"
    "  nvkeep-sim reboot DIR                        a new boot: the shared cache and the\n"
    "                                               semaphores are gone, files and flash stay,\n"
    "                                               a flash that lost power is powered on;\n"
    "                                               the start-up loads the cache as root\n"
    "  nvkeep-sim power-cut DIR --after N [--pages P]\n"
    "                                               the flash loses power at the (N+1)th erase\n"
    "                                               or program from now (a cut program keeps P pages)\n"
    "  nvkeep-sim bad-block DIR BLOCK               the erase block goes bad\n"
    "  nvkeep-sim flash DIR [--all]                 partitions, power, bad blocks and wear\n"
    "  nvkeep-sim flash DIR dump FILE               the whole flash image into FILE\n"
    "  nvkeep-sim flash DIR write FILE              FILE (of the flash's size) as the flash\n"
    "\n"
    "The phone's PATH starts with its own /sbin and /usr/sbin, then the stand-ins\n"
    "and the build's programs (nvkeep, nvcall). Programs run in the current\n"
    "folder, which the phone sees at the same path (--no-cwd: in /); --bind shows\n"
    "a host file or folder at PATH (default: the same path), writable.\n"
    "Standard input reaches the program of `run`. Run nvkeep-sim as root.\n"
    "The phone keeps its flash image in DIR/root/sim/flash/image and the flash\n"
    "server's request log in DIR/root/sim/flash/log.\n"
    "\n"
    "A DESCRIPTION is a text of `key = value` lines (# starts a comment):\n"
    "  flash.blocks = 64            erase blocks of 128 KiB (40..1024)\n"
    "  flash.bad = 12, 30           factory bad blocks\n"
    "  item.N = TEXT                item N in its medium (0..25 nvdata file,\n"
    "                               100..162 settings blocks, 200..296 factory area;\n"
    "                               item.292 = 1 puts the phone in production mode)\n"
    "  nvdata = yes|no              whether the nvdata file exists\n"
    "  env.NAME = TEXT              a boot environment variable; env = none empties it\n"
    "  file./PATH = TEXT            a file on the phone (not in /bin, /lib, /usr, /etc, /sim)\n"
    "  running = sip|h323|none      application of the running root file system\n"
    "  rootfs.0 = sip|h323|none     application in UBI volume 0 (rootfs.1: volume 1)\n"
    "  version.single|pair0|pair1|rootfs0|rootfs1|appdata = TEXT\n"
    "In values \\n, \\t, \\\\ and \\xHH stand for those bytes.\n"
    "Without a description the phone is a standard one: open factory area with\n"
    "identity values, three sound settings blocks, verified images, a SIP and an\n"
    "H.323 root file system, boot environment, nvdata file and application data.\n";

// Returns the status as well as printing, so that a command can end with `return Usage(...)`. Main
// gives the same 2 for std::invalid_argument and keeps 1 for other exceptions, so a script can
// tell a wrong request from failed work.
int Usage(const std::string &message) {
    std::fprintf(stderr, "nvkeep-sim: %s\nTry 'nvkeep-sim --help'.\n", message.c_str());
    return 2;
}

const char kWhere[] =
    "\nThe phone keeps its flash image in DIR/root/sim/flash/image, the flash\n"
    "server's request log in DIR/root/sim/flash/log, the boot environment in\n"
    "DIR/root/sim/bootenv/ and its files under DIR/root/ (as / on the phone).\n";

struct CommandHelp {
    const char *name;
    const char *text;
};
// Each name must equal the one in Main's kCommands. A command without an entry here would not get
// its help: PrintCommandHelp would return false and Main would go on to run the command with
// --help as an ordinary argument.
const CommandHelp kCommandHelp[] = {
    {"create", "usage: nvkeep-sim create DIR [--from DESCRIPTION] [--nand-timing=FILE|slc-typical]\n\n"
               "Makes a new phone in DIR (which must not exist or be empty) and boots it:\n"
               "as the phone's start-up does, nvkeep status runs as root and loads the\n"
               "shared item cache; a degraded store is reported. The phone runs programs\n"
               "of this nvkeep-sim's architecture (the library's shared region differs in\n"
               "size between x86_64 and armhf).\n"
               "DESCRIPTION (- for standard input) changes the standard phone; see\n"
               "nvkeep-sim --help for its keys.\n"
               "--nand-timing makes the flash take a NAND chip's time for every read,\n"
               "program and erase (off by default, when requests are answered at once):\n"
               "slc-typical is typical SLC NAND of the phone's class (tR 25 us, tPROG\n"
               "250 us, tBERS 2 ms, 40 MB/s); FILE is a profile of the same form, which\n"
               "the phone keeps as DIR/root/sim/flash/timing:\n"
               "  page_size = 2048, block_size = 131072, read_us = N, program_us = N,\n"
               "  erase_us = N, bus_mb_per_s = N   (one key = value a line, # comments)\n"},
    {"run", "usage: nvkeep-sim run DIR [--uid N] [--bind HOST[:PATH]]... [--no-cwd] -- COMMAND...\n\n"
            "Runs COMMAND on the phone, as root or as user N (in the group craft), in the\n"
            "current folder, which the phone sees at the same path unless --no-cwd.\n"
            "--bind shows the host's HOST at PATH on the phone (default: the same path),\n"
            "writable; repeatable. The exit status is the program's.\n"},
    {"shell", "usage: nvkeep-sim shell DIR [--uid N] [--bind HOST[:PATH]]... [--no-cwd]\n\n"
              "An interactive shell on the phone; the options are those of run.\n"},
    {"reboot", "usage: nvkeep-sim reboot DIR\n\n"
               "A new boot: the shared item cache and the semaphores are gone, files and\n"
               "flash stay, a flash that lost power is powered on, and nvkeep status\n"
               "loads the cache again as root, as the phone's start-up does.\n"},
    {"power-cut", "usage: nvkeep-sim power-cut DIR --after N [--pages P]\n\n"
                  "The flash loses power at the (N+1)th erase or program from now; a cut\n"
                  "program keeps P pages. reboot powers it on again.\n"},
    {"bad-block", "usage: nvkeep-sim bad-block DIR BLOCK\n\nThe erase block BLOCK goes bad.\n"},
    {"flash", "usage: nvkeep-sim flash DIR [--all]\n"
              "       nvkeep-sim flash DIR dump FILE\n"
              "       nvkeep-sim flash DIR write FILE\n\n"
              "The partitions, power state, bad blocks and wear of the flash (--all: every\n"
              "block); dump copies the whole flash image to FILE, write replaces it with\n"
              "FILE, which must have the flash's size (reboot afterwards, so that the\n"
              "cache is loaded from the new content).\n"},
};

// Prints nothing and returns false for an unknown name, so the caller decides what follows: Main
// shows the general help after `help NAME`, but goes on to its "unknown command" message for `NAME
// --help`.
bool PrintCommandHelp(const std::string &command) {
    for (const CommandHelp &help : kCommandHelp) {
        if (command != help.name) continue;
        std::printf("%s%s", help.text, kWhere);
        return true;
    }
    return false;
}

// The phone's folder, checked: not an option, and (except for create) a phone.
void CheckFolder(const std::string &folder, bool mustExist) {
    // A forgotten DIR puts the first option in its place. `reboot --all` stops here instead of
    // treating --all as a folder name.
    if (!folder.empty() && folder[0] == '-')
        throw std::invalid_argument("\"" + folder + "\" looks like an option, not a phone folder (write ./" + folder + " for such a name)");
    // Create needs the name check alone, because device.conf does not exist before the phone is
    // made.
    if (!mustExist) return;
    struct stat st {};
    if (stat((folder + "/device.conf").c_str(), &st) != 0)
        throw std::invalid_argument(folder + " is not a simulated phone (it has no device.conf); make one with: nvkeep-sim create " + folder);
}

// The way in for every command but create. The folder is checked first, then the kind, and the
// device is opened last, so that a wrong folder or a phone of another architecture ends with
// advice to the user before any part of the device is opened.
std::unique_ptr<nvsim::Device> OpenPhone(const std::string &folder) {
    CheckFolder(folder, true);
    CheckPhoneKind(folder);
    return nvsim::Device::Open(folder);
}

bool ParseCount(const std::string &text, long max, long *value) {
    // Nine digits at most, so that std::stol cannot overflow even where long has 32 bits, as on
    // armhf. Signs, spaces and the empty text are refused; "007" gives 7. A number above max is
    // still stored in *value, so callers must not use it after false.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *value = std::stol(text);
    return *value <= max;
}

// At most limit bytes of path ("-": standard input).
std::string ReadText(const std::string &path, size_t limit = std::string::npos) {
    std::ifstream file;
    if (path != "-") {
        file.open(path, std::ios::binary);
        if (!file) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    }
    std::istream &in = path == "-" ? std::cin : file;
    std::string text;
    char chunk[65536];
    // Each round asks for no more than is left of limit: with a limit of 70000 the rounds read
    // 65536 and then 4464 bytes. The last, short read puts the stream in a failed state, but its
    // bytes are counted by gcount and appended before the loop tests the stream again.
    while (text.size() < limit && in) {
        in.read(chunk, static_cast<std::streamsize>(std::min(sizeof chunk, limit - text.size())));
        text.append(chunk, static_cast<size_t>(in.gcount()));
    }
    return text;
}

// The build's bin folder (nvkeep, nvcall), on the phone's PATH after the
// stand-ins of /sim/bin.
std::string BuildBin() {
    // Cuts the probe's path at its last slash, so /x/bin/probe gives /x/bin. This relies on the
    // probe lying in the same folder as nvkeep, whose path Boot builds from the result.
    std::string probe = nvsim::ProbePath();
    return probe.substr(0, probe.rfind('/'));
}

// The phone's PATH: its own tools (/sbin/fw_printenv) before the host's.
std::string PhonePath() { return "/sbin:/usr/sbin:/sim/bin:" + BuildBin() + ":/usr/local/sbin:/usr/local/bin:/usr/bin:/bin"; }

// Programs of other users run in the group craft, as the phone's own do.
nvsim::RunOptions PhoneRunOptions(const nvsim::Device &device, long uid) {
    nvsim::RunOptions options;
    options.uid = static_cast<uid_t>(uid);
    // Root keeps group 0; the craft group is only for other users.
    options.gid = uid == 0 ? 0 : device.craftGid();
    // 604,800,000 ms. A 32-bit int holds a little under 25 days in milliseconds, so a much longer
    // limit would overflow.
    options.timeoutMs = 7 * 24 * 3600 * 1000;  // a person's session, not a test's
    options.env = {"PATH=" + PhonePath(), "PS1=phone# "};
    return options;
}

// Ctrl-C reaches the program on the phone (same process group); this
// process waits for it to end and cleans up. A program that stops reading
// its input must not end this process either (SIGPIPE). Handlers, not
// SIG_IGN, so that the programs do not inherit ignored signals.
void IgnoreSignal(int) {}
void KeepRunningOnSignals() {
    // Zero-initialised, so SA_RESTART is not set: a system call that waits when a signal comes may
    // return early with EINTR, and the code that waits for the program has to expect that. An exec
    // puts handled signals back to their defaults, which it would not do for ignored ones.
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;
    for (int signal : {SIGINT, SIGQUIT, SIGPIPE}) sigaction(signal, &action, nullptr);
}

// The phone's start-up, as its init script and systemd unit do it: nvkeep
// status as root loads the shared item cache, so that the first program of
// any user finds it loaded, and tells whether the store is sound. A sound
// store boots quietly; a degraded one (status 1) still boots, with the
// report and its reason shown, and nvkeep repair runs.
int Boot(nvsim::Device &device, const std::string &folder) {
    // nvkeep is named by its full path, so the order of folders in PATH plays no part in which
    // program loads the cache.
    nvsim::RunResult result = device.run({BuildBin() + "/nvkeep", "status"}, PhoneRunOptions(device, 0));
    if (result.status == 0) {
        std::fputs(result.err.c_str(), stderr);
        return 0;
    }
    std::fputs(result.out.c_str(), stdout);
    std::fflush(stdout);  // the report before its reason
    std::fputs(result.err.c_str(), stderr);
    // What counts as booted: status 0 returns 0, status 1 returns 0 whether or not the repair
    // succeeds, and anything else returns 1. Create and Reboot pass this on as their own exit
    // status, so a degraded store alone does not make them fail.
    if (result.status == 1) {
        std::fprintf(stderr, "nvkeep-sim: the phone booted with a degraded store (nvkeep status: 1): running nvkeep repair\n");
        std::fflush(stderr);
        nvsim::RunResult repair = device.run({BuildBin() + "/nvkeep", "repair"}, PhoneRunOptions(device, 0));
        std::fputs(repair.out.c_str(), stdout);
        std::fflush(stdout);
        std::fputs(repair.err.c_str(), stderr);
        if (repair.status != 0) {
            std::fprintf(stderr, "nvkeep-sim: the store is still degraded; see: nvkeep-sim run %s -- nvkeep status\n",
                         folder.c_str());
        }
        return 0;
    }
    std::fprintf(stderr, "nvkeep-sim: the boot-time load failed (nvkeep status: %d)\n", result.status);
    return 1;
}

// The NAND timing profile of --nand-timing: the shipped one by its name, or
// the user's file.
std::string NandTimingProfile(const std::string &choice) {
    // The name is compared before any file is looked for, so a file that is itself called
    // slc-typical has to be given as ./slc-typical.
    if (choice == nvsim::kSlcTypicalName) return nvsim::kSlcTypicalProfile;
    std::string text = ReadText(choice, 65536);
    // Parsed only to check it: the device description takes the text, not the parsed values. An
    // exception from here or from ReadText is caught in Create, which puts the name of the profile
    // before the message.
    nvsim::NandTiming timing = nvsim::ParseNandTiming(text);
    // A default FlashDescription supplies the geometry to compare with, and BuildPhone leaves
    // those same fields at their defaults. If phones ever get another page or block size, this
    // check has to use the phone's own description instead.
    nvsim::FlashDescription flash;
    if (timing.pageSize != flash.pageSize || timing.blockSize != flash.eraseSize) {
        throw std::invalid_argument("the phone's flash has pages of 2048 bytes and erase blocks of 131072");
    }
    return text;
}

int Create(const std::vector<std::string> &args) {
    const char *usage = "usage: nvkeep-sim create DIR [--from DESCRIPTION] [--nand-timing=FILE|slc-typical]";
    if (args.empty()) return Usage(usage);
    std::string from, timing;
    bool timed = false;
    for (size_t at = 1; at < args.size(); ++at) {
        const std::string &option = args[at];
        // The value is the next argument, taken by the ++at below. The from.empty() test makes a
        // second --from a usage error rather than letting it replace the first.
        if (option == "--from" && at + 1 < args.size() && from.empty()) {
            from = args[++at];
        } else if (option.rfind("--nand-timing=", 0) == 0 && !timed && option.size() > 14) {
            // "--nand-timing=" is 14 characters long, so the size test above ensures that there is
            // a value to cut out here.
            timing = option.substr(14);
            timed = true;
        } else {
            return Usage(usage);
        }
    }
    CheckFolder(args[0], false);
    PhoneDescription description;
    if (!from.empty()) {
        // Only errors in the description's text are caught, to name the description in the
        // message. A file that cannot be read throws std::runtime_error, which passes on to Main
        // and ends with status 1 instead of 2.
        try {
            description = ParseDescription(ReadText(from));
        } catch (const std::invalid_argument &error) {
            std::fprintf(stderr, "nvkeep-sim: %s: %s\n", from.c_str(), error.what());
            return 2;
        }
    }
    // From here to Device::Create the phone is only a description in memory, so a bad description
    // or timing profile ends the command without leaving a half-made folder behind.
    nvsim::DeviceDescription phone = BuildPhone(description);
    if (timed) {
        try {
            // BuildPhone sets flash for every phone, so it can be dereferenced without a test.
            phone.flash->timing = NandTimingProfile(timing);
        } catch (const std::exception &error) {  // unreadable or not a profile
            std::fprintf(stderr, "nvkeep-sim: NAND timing %s: %s\n", timing.c_str(), error.what());
            return 2;
        }
    }
    std::unique_ptr<nvsim::Device> device = nvsim::Device::Create(args[0], phone);
    // After Device::Create, because the record goes into the folder, and before Boot, so that a
    // phone whose first boot fails still has its kind recorded for the check in OpenPhone.
    RecordKind(args[0]);
    int status = Boot(*device, args[0]);
    // Printed after a failed boot too, since the phone exists by then; the exit status tells the
    // difference.
    std::printf("A new phone in %s. Try: nvkeep-sim run %s -- nvkeep list\n", args[0].c_str(), args[0].c_str());
    return status;
}

// Device paths a bind must not cover: the phone's own tree and what the
// sandbox itself provides.
bool ReservedPath(const std::string &path) {
    for (const char *reserved : {"/", "/usr", "/etc", "/dev", "/proc", "/sim", "/sbin", "/bin", "/lib", "/KelmoDir",
                                 "/KelmoStatic", "/run", "/sys"}) {
        std::string top = reserved;
        // The slash added to top keeps the match to whole path components: /usr and /usr/share are
        // reserved, /usrlocal is not. "/" counts only as an exact match, since as a prefix it
        // would reserve every absolute path.
        if (path == top || (top != "/" && path.rfind(top + "/", 0) == 0)) return true;
    }
    return false;
}

// The command, started through the phone's shell so that a program the
// phone does not have is named as such (the shell's own words would be
// "DIR: 1: exec: NAME: not found"); the exit status stays 127.
std::vector<std::string> NamingAMissingProgram(const std::vector<std::string> &command) {
    // With sh -c, the first word after the script becomes $0 and the rest become "$@". So
    // {"nvkeep", "list"} runs as /bin/sh -c SCRIPT nvkeep list, and the arguments reach the
    // program unchanged, with no quoting needed. The exec replaces the shell, so the exit status
    // is the program's own.
    std::vector<std::string> wrapped = {
        "/bin/sh", "-c",
        "command -v \"$0\" >/dev/null 2>&1 || { echo \"nvkeep-sim: $0: no such program on the phone\" >&2; exit 127; }; "
        "exec \"$0\" \"$@\""};
    wrapped.insert(wrapped.end(), command.begin(), command.end());
    return wrapped;
}

// DIR [--uid N] [--bind HOST[:PATH]]... [--no-cwd] [-- COMMAND...]
int RunOrShell(const std::vector<std::string> &args, bool shell) {
    const char *usage = shell ? "usage: nvkeep-sim shell DIR [--uid N] [--bind HOST[:PATH]]... [--no-cwd]"
                              : "usage: nvkeep-sim run DIR [--uid N] [--bind HOST[:PATH]]... [--no-cwd] -- COMMAND...";
    if (args.empty()) return Usage(usage);
    long uid = 0;
    bool withCwd = true;
    std::vector<std::pair<std::string, std::string>> binds;
    size_t at = 1;
    // Stops at the first "--", so options after it belong to the program and are not read here.
    while (at < args.size() && args[at] != "--") {
        if (args[at] == "--uid") {
            if (at + 1 >= args.size() || !ParseCount(args[at + 1], 65534, &uid)) return Usage("--uid takes a user id");
            at += 2;
        } else if (args[at] == "--bind") {
            if (at + 1 >= args.size()) return Usage("--bind takes HOST[:PATH]");
            std::string bindArgument = args[at + 1];
            // Splits at the first colon. Without a colon, npos makes the substr below take the
            // whole argument; both that and a trailing colon leave path empty, which then becomes
            // the absolute host path.
            size_t colon = bindArgument.find(':');
            std::string host = bindArgument.substr(0, colon);
            std::string path = colon == std::string::npos ? "" : bindArgument.substr(colon + 1);
            std::error_code error;
            std::string absolute = std::filesystem::absolute(host, error).lexically_normal().string();
            if (host.empty() || !std::filesystem::exists(absolute, error)) return Usage("--bind: no such host file or folder: " + host);
            if (path.empty()) path = absolute;
            if (path[0] != '/') return Usage("--bind: the phone path must be absolute: " + path);
            if (ReservedPath(path)) return Usage("--bind: " + path + " is part of the phone itself");
            binds.emplace_back(absolute, path);
            at += 2;
        } else if (args[at] == "--no-cwd") {
            withCwd = false;
            ++at;
        } else {
            return Usage(usage);
        }
    }
    std::vector<std::string> command;
    if (shell) {
        // A "--" ends the loop early, so this refuses it for shell, which takes no command.
        if (at != args.size()) return Usage(usage);
        command = {"/bin/sh", "-i"};
    } else {
        // The first test catches a missing "--", the second a "--" with nothing after it. Past
        // this point command has at least one word, which NamingAMissingProgram needs for its $0.
        if (at >= args.size() || at + 1 == args.size()) return Usage(usage);
        command.assign(args.begin() + static_cast<std::ptrdiff_t>(at + 1), args.end());
    }
    // Opened only when the whole command line has been accepted, so a usage error never touches
    // the phone.
    std::unique_ptr<nvsim::Device> device = OpenPhone(args[0]);
    nvsim::RunOptions options = PhoneRunOptions(*device, uid);
    if (withCwd) {
        std::error_code error;
        std::string cwd = std::filesystem::current_path(error).string();
        // A folder the phone already has (or that is the phone) is not shown over it.
        const std::string &phone = device->folder();
        // The added slash again compares whole components: for the phone /tmp/p, the folder
        // /tmp/p/root is inside it and /tmp/p2 is not. When the current folder is not shown,
        // workDir keeps the default of RunOptions.
        if (!error && !ReservedPath(cwd) && cwd != phone && cwd.rfind(phone + "/", 0) != 0) {
            bool bound = false;
            // A --bind whose phone path is the current folder or a parent of it wins over the
            // automatic bind. In /work with `--bind /other:/work`, the program starts in /work but
            // sees the content of /other there.
            for (const auto &bind : binds) bound = bound || cwd == bind.second || cwd.rfind(bind.second + "/", 0) == 0;
            if (!bound) device->bind(cwd, cwd);
            options.workDir = cwd;
        }
    }
    for (const auto &bind : binds) device->bind(bind.first, bind.second);
    // Has to come before the wrapping below, after which the first word is /bin/sh and no longer
    // the user's program, and after workDir is settled, because the check takes the folder the
    // program starts in.
    CheckProgramKind(command, PhonePath(), options.workDir, args[0]);
    if (!shell) command = NamingAMissingProgram(command);
    // Set as late as possible: until here Ctrl-C still ends this process in the usual way.
    KeepRunningOnSignals();
    return RunStreaming(*device, command, options);
}

int Reboot(const std::vector<std::string> &args) {
    if (args.size() != 1) return Usage("usage: nvkeep-sim reboot DIR");
    std::unique_ptr<nvsim::Device> device = OpenPhone(args[0]);
    device->reboot();
    // The reboot dropped the shared cache, so it is loaded again here as root, before a program of
    // another user can be the first to need it.
    int status = Boot(*device, args[0]);
    std::printf("Rebooted: the shared item cache was loaded afresh from the files and the flash.\n");
    return status;
}

int PowerCut(const std::vector<std::string> &args) {
    // -1 means not given. For after that is an error; for pages the -1 is stored in the control
    // block as it is.
    long after = -1, pages = -1;
    // Reads option and value in pairs after DIR. A last option without its value is not seen by
    // the loop, so the parity test below refuses it: `DIR --after` has 2 arguments, while `DIR
    // --after 5` has 3.
    for (size_t i = 1; i + 1 < args.size(); i += 2) {
        long *target = args[i] == "--after" ? &after : args[i] == "--pages" ? &pages : nullptr;
        if (!target || !ParseCount(args[i + 1], 1L << 30, target)) return Usage("usage: nvkeep-sim power-cut DIR --after N [--pages P]");
    }
    if (args.size() % 2 != 1 || after < 0) return Usage("usage: nvkeep-sim power-cut DIR --after N [--pages P]");
    std::unique_ptr<nvsim::Device> device = OpenPhone(args[0]);
    nvsim::FlashControlBlock &control = device->flash();
    // The number of pages to keep is written before the count that sets off the cut. The casts
    // lose nothing, because ParseCount lets through nine digits at most and 999,999,999 fits in
    // int32_t.
    nvsim::StoreField(control.cutPages, static_cast<int32_t>(pages));
    nvsim::StoreField(control.cutAfterOps, static_cast<int32_t>(after));
    // Shown counting from 1: --after 0 means that the very next erase or program, number 1, is
    // cut.
    std::printf("The flash loses power at erase or program number %ld from now; `nvkeep-sim reboot %s` powers it on.\n",
                after + 1, args[0].c_str());
    return 0;
}

int BadBlock(const std::vector<std::string> &args) {
    long block = 0;
    // kMaxBlocks bounds the number before a phone is opened. The phone's own block count, often
    // smaller, is known only from its control block and is checked below, before block is used as
    // an index: with 64 blocks, 0 to 63 are accepted.
    if (args.size() != 2 || !ParseCount(args[1], nvsim::kMaxBlocks - 1, &block)) return Usage("usage: nvkeep-sim bad-block DIR BLOCK");
    std::unique_ptr<nvsim::Device> device = OpenPhone(args[0]);
    nvsim::FlashControlBlock &control = device->flash();
    if (static_cast<uint32_t>(block) >= control.blocks)
        return Usage("block " + args[1] + " is beyond the flash (" + std::to_string(control.blocks) + " blocks)");
    nvsim::StoreField(control.faults[block].bad, uint8_t{1});
    std::printf("Block %ld is bad now.\n", block);
    return 0;
}

int Flash(const std::vector<std::string> &args) {
    // Three forms are accepted: DIR alone, DIR --all, and DIR with dump or write and a FILE. A
    // dump or write without its FILE matches none of them and gets the usage line.
    bool all = args.size() == 2 && args[1] == "--all";
    bool transfer = args.size() == 3 && (args[1] == "dump" || args[1] == "write");
    if (args.size() != 1 && !all && !transfer) return Usage("usage: nvkeep-sim flash DIR [--all | dump FILE | write FILE]");
    std::unique_ptr<nvsim::Device> device = OpenPhone(args[0]);
    if (!transfer) {
        PrintFlashReport(*device, all, stdout);
        return 0;
    }
    const std::string &file = args[2];
    if (args[1] == "dump") {
        std::vector<uint8_t> image = device->flashContent();
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
        // One test covers opening, writing and flushing, because a stream that has failed stays
        // failed until it is cleared. Without the flush, an error on the last buffered bytes would
        // show only in the destructor, where it is lost.
        if (!out.flush()) throw std::runtime_error("cannot write " + file);
        std::printf("%zu bytes of flash in %s.\n", image.size(), file.c_str());
        return 0;
    }
    uint32_t size = device->flash().size;
    auto wrongSize = [&](const std::string &has) {
        return Usage(file + " has " + has + " bytes, the flash " + std::to_string(size) + "; nothing was written");
    };
    // Sized before it is read, so that a huge file is never read whole.
    std::error_code error;
    // Standard input has no size to ask for, and a file whose size cannot be told sets error. Both
    // skip the early test and rely on the count of bytes read below.
    uintmax_t length = file == "-" ? 0 : std::filesystem::file_size(file, error);
    if (file != "-" && !error && length != size) return wrongSize(std::to_string(length));
    // One byte more than the flash holds is enough to prove an input too long without reading the
    // rest. For 64 blocks of 131072 bytes, at most 8,388,609 bytes are read.
    std::string content = ReadText(file, size_t{size} + 1);
    if (content.size() != size) return wrongSize(content.size() > size ? "more than " + std::to_string(size) : std::to_string(content.size()));
    device->setFlashContent(std::vector<uint8_t>(content.begin(), content.end()));
    // A new image has no page that a power cut tore or a bit that flipped.
    nvsim::FlashControlBlock &control = device->flash();
    // Goes over the blocks this phone has, not kMaxBlocks. The marks in control.faults are left
    // alone by this loop, since a bad block is a property of the chip and not of its content.
    for (uint32_t block = 0; block < control.blocks; ++block) {
        nvsim::StoreField(control.tornPages[block], uint64_t{0});
        nvsim::StoreField(control.flippedPages[block], uint64_t{0});
    }
    std::printf("The flash holds %s now; `nvkeep-sim reboot %s` loads the items from it.\n", file.c_str(), args[0].c_str());
    return 0;
}

// A failure of the simulated device, told as this program's: without the
// device library's own "nvsim: " prefix.
std::string OwnMessage(const std::exception &error) {
    std::string message = error.what();
    const std::string prefix = "nvsim: ";
    // rfind with position 0 tests only the start of the message, so "nvsim: no flash" becomes "no
    // flash" and the same word further on stays.
    return message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message;
}

}  // namespace

// Control runs in a fixed order: general help and version, a command's own help, the lookup of the
// command, the test for root, and then the command inside the try block. Everything before the
// test for root works for any user, including the message for a misspelt command.
int Main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(kHelp, stderr);
        return 2;
    }
    std::string command = args[0];
    args.erase(args.begin());
    if (command == "--help" || command == "-h" || command == "help") {
        if (!args.empty() && PrintCommandHelp(args[0])) return 0;
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("nvkeep-sim %d.%d.%d\n", NVKEEP_VERSION_MAJOR, NVKEEP_VERSION_MINOR, NVKEEP_VERSION_PATCH);
        return 0;
    }
    // The search ends at "--", so `run DIR -- nvkeep --help` shows the help of nvkeep and not that
    // of run.
    for (const std::string &arg : args) {
        if (arg == "--") break;
        if ((arg == "--help" || arg == "-h") && PrintCommandHelp(command)) return 0;
    }
    using Run = int (*)(const std::vector<std::string> &);
    // The lambdas capture nothing and so convert to plain function pointers; they fix the flag
    // that lets run and shell share RunOrShell.
    const std::pair<const char *, Run> kCommands[] = {
        {"create", Create},
        {"run", [](const std::vector<std::string> &given) { return RunOrShell(given, false); }},
        {"shell", [](const std::vector<std::string> &given) { return RunOrShell(given, true); }},
        {"reboot", Reboot},
        {"power-cut", PowerCut},
        {"bad-block", BadBlock},
        {"flash", Flash},
    };
    Run run = nullptr;
    for (const auto &entry : kCommands)
        if (command == entry.first) run = entry.second;
    if (!run) return Usage("unknown command \"" + command + "\"");
    if (geteuid() != 0) {
        std::fprintf(stderr, "nvkeep-sim: %s needs root: the simulated phone mounts file systems and runs in "
                             "namespaces (run it as root, e.g. with sudo)\n", command.c_str());
        return 2;
    }
    // std::invalid_argument derives from std::exception, so its handler has to stand first, or
    // wrong requests would end with 1 instead of 2. For run and shell a normal return carries the
    // program's status, which may also be 1 or 2.
    try {
        return run(args);
    } catch (const std::invalid_argument &error) {
        std::fprintf(stderr, "nvkeep-sim: %s\n", OwnMessage(error).c_str());
        return 2;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "nvkeep-sim: %s\n", OwnMessage(error).c_str());
        return 1;
    }
}

}  // namespace nvkeep_sim

int main(int argc, char **argv) { return nvkeep_sim::Main(argc, argv); }
