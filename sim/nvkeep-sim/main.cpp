// nvkeep-sim: a simulated desk phone kept in a folder, for trying the
// library and the nvkeep tool, and for testing one's own recovery from
// power cuts and bad blocks. Built on the device harness (sim/device).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "description.h"
#include "device.h"
#include "flash_report.h"
#include "phone.h"
#include "streaming.h"

namespace nvkeep_sim {

namespace {

const char kHelp[] =
    "nvkeep-sim: a simulated desk phone kept in a folder.\n"
    "\n"
    "  nvkeep-sim create DIR [--from DESCRIPTION]   make a new phone in DIR\n"
    "  nvkeep-sim run DIR [--uid N] -- COMMAND...   run a program on the phone\n"
    "  nvkeep-sim shell DIR [--uid N]               a shell on the phone\n"
    "  nvkeep-sim reboot DIR                        a new boot: the shared cache and the\n"
    "                                               semaphores are gone, files and flash stay,\n"
    "                                               a flash that lost power is powered on\n"
    "  nvkeep-sim power-cut DIR --after N [--pages P]\n"
    "                                               the flash loses power at the (N+1)th erase\n"
    "                                               or program from now (a cut program keeps P pages)\n"
    "  nvkeep-sim bad-block DIR BLOCK               the erase block goes bad\n"
    "  nvkeep-sim flash DIR [--all]                 partitions, power, bad blocks and wear\n"
    "\n"
    "The phone's programs find the build's programs (nvkeep, nvcall) on PATH.\n"
    "Standard input reaches the program of `run`. Run nvkeep-sim as root.\n"
    "After create and reboot, the first program that loads the library fills the\n"
    "shared cache; on the phone that is a root program at boot, so run the first\n"
    "one as root (a user's process cannot read the nvdata file).\n"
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

int Usage(const std::string &message) {
    std::fprintf(stderr, "nvkeep-sim: %s\nTry 'nvkeep-sim --help'.\n", message.c_str());
    return 2;
}

bool ParseCount(const std::string &text, long max, long *value) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *value = std::stol(text);
    return *value <= max;
}

std::string ReadText(const std::string &path) {
    if (path == "-") {
        std::ostringstream text;
        text << std::cin.rdbuf();
        return text.str();
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The build's bin folder (nvkeep, nvcall), on the phone's PATH after the
// stand-ins of /sim/bin.
std::string BuildBin() {
    std::string probe = nvsim::ProbePath();
    return probe.substr(0, probe.rfind('/'));
}

// Programs of other users run in the group craft, as the phone's own do.
nvsim::RunOptions PhoneRunOptions(const nvsim::Device &device, long uid) {
    nvsim::RunOptions options;
    options.uid = static_cast<uid_t>(uid);
    options.gid = uid == 0 ? 0 : device.craftGid();
    options.timeoutMs = 7 * 24 * 3600 * 1000;  // a person's session, not a test's
    options.env = {"PATH=/sim/bin:" + BuildBin() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                   "PS1=phone# "};
    return options;
}

// Ctrl-C reaches the program on the phone (same process group); this
// process waits for it to end and cleans up. A program that stops reading
// its input must not end this process either (SIGPIPE). Handlers, not
// SIG_IGN, so that the programs do not inherit ignored signals.
void IgnoreSignal(int) {}
void KeepRunningOnSignals() {
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;
    for (int signal : {SIGINT, SIGQUIT, SIGPIPE}) sigaction(signal, &action, nullptr);
}

int Create(const std::vector<std::string> &args) {
    if (args.size() != 1 && !(args.size() == 3 && args[1] == "--from"))
        return Usage("usage: nvkeep-sim create DIR [--from DESCRIPTION]");
    PhoneDescription description;
    if (args.size() == 3) {
        try {
            description = ParseDescription(ReadText(args[2]));
        } catch (const std::invalid_argument &error) {
            std::fprintf(stderr, "nvkeep-sim: %s: %s\n", args[2].c_str(), error.what());
            return 2;
        }
    }
    nvsim::Device::Create(args[0], BuildPhone(description));
    std::printf("A new phone in %s. Try: nvkeep-sim run %s -- nvkeep list\n", args[0].c_str(), args[0].c_str());
    return 0;
}

// DIR [--uid N] [-- COMMAND...]
int RunOrShell(const std::vector<std::string> &args, bool shell) {
    if (args.empty()) return Usage(shell ? "usage: nvkeep-sim shell DIR [--uid N]" : "usage: nvkeep-sim run DIR [--uid N] -- COMMAND...");
    long uid = 0;
    size_t at = 1;
    if (at < args.size() && args[at] == "--uid") {
        if (at + 1 >= args.size() || !ParseCount(args[at + 1], 65534, &uid)) return Usage("--uid takes a user id");
        at += 2;
    }
    std::vector<std::string> command;
    if (shell) {
        if (at != args.size()) return Usage("usage: nvkeep-sim shell DIR [--uid N]");
        command = {"/bin/sh", "-i"};
    } else {
        if (at >= args.size() || args[at] != "--" || at + 1 == args.size())
            return Usage("usage: nvkeep-sim run DIR [--uid N] -- COMMAND...");
        command.assign(args.begin() + static_cast<std::ptrdiff_t>(at + 1), args.end());
    }
    std::unique_ptr<nvsim::Device> device = nvsim::Device::Open(args[0]);
    KeepRunningOnSignals();
    return RunStreaming(*device, command, PhoneRunOptions(*device, uid));
}

int Reboot(const std::vector<std::string> &args) {
    if (args.size() != 1) return Usage("usage: nvkeep-sim reboot DIR");
    nvsim::Device::Open(args[0])->reboot();
    std::printf("Rebooted: the shared item cache is gone; the next program loads it from the files and the flash.\n");
    return 0;
}

int PowerCut(const std::vector<std::string> &args) {
    long after = -1, pages = -1;
    for (size_t i = 1; i + 1 < args.size(); i += 2) {
        long *target = args[i] == "--after" ? &after : args[i] == "--pages" ? &pages : nullptr;
        if (!target || !ParseCount(args[i + 1], 1L << 30, target)) return Usage("usage: nvkeep-sim power-cut DIR --after N [--pages P]");
    }
    if (args.size() % 2 != 1 || after < 0) return Usage("usage: nvkeep-sim power-cut DIR --after N [--pages P]");
    std::unique_ptr<nvsim::Device> device = nvsim::Device::Open(args[0]);
    nvsim::FlashControlBlock &control = device->flash();
    nvsim::StoreField(control.cutPages, static_cast<int32_t>(pages));
    nvsim::StoreField(control.cutAfterOps, static_cast<int32_t>(after));
    std::printf("The flash loses power at erase or program number %ld from now; `nvkeep-sim reboot %s` powers it on.\n",
                after + 1, args[0].c_str());
    return 0;
}

int BadBlock(const std::vector<std::string> &args) {
    long block = 0;
    if (args.size() != 2 || !ParseCount(args[1], nvsim::kMaxBlocks - 1, &block)) return Usage("usage: nvkeep-sim bad-block DIR BLOCK");
    std::unique_ptr<nvsim::Device> device = nvsim::Device::Open(args[0]);
    nvsim::FlashControlBlock &control = device->flash();
    if (static_cast<uint32_t>(block) >= control.blocks)
        return Usage("block " + args[1] + " is beyond the flash (" + std::to_string(control.blocks) + " blocks)");
    nvsim::StoreField(control.faults[block].bad, uint8_t{1});
    std::printf("Block %ld is bad now.\n", block);
    return 0;
}

int Flash(const std::vector<std::string> &args) {
    bool all = args.size() == 2 && args[1] == "--all";
    if (args.size() != 1 && !all) return Usage("usage: nvkeep-sim flash DIR [--all]");
    std::unique_ptr<nvsim::Device> device = nvsim::Device::Open(args[0]);
    PrintFlashReport(*device, all, stdout);
    return 0;
}

}  // namespace

int Main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(kHelp, stderr);
        return 2;
    }
    std::string command = args[0];
    args.erase(args.begin());
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kHelp, stdout);
        return 0;
    }
    try {
        if (command == "create") return Create(args);
        if (command == "run") return RunOrShell(args, false);
        if (command == "shell") return RunOrShell(args, true);
        if (command == "reboot") return Reboot(args);
        if (command == "power-cut") return PowerCut(args);
        if (command == "bad-block") return BadBlock(args);
        if (command == "flash") return Flash(args);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "nvkeep-sim: %s\n", error.what());
        return 1;
    }
    return Usage("unknown command \"" + command + "\"");
}

}  // namespace nvkeep_sim

int main(int argc, char **argv) { return nvkeep_sim::Main(argc, argv); }
