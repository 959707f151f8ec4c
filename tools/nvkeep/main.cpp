// SPDX-License-Identifier: MIT
// nvkeep: the command line of libnvkeep. Finds the command, checks its
// options, and hands it a Context; the commands live in cmd_*.cpp.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "nvkeep.h"

namespace nvkeep_tool {

namespace {

enum OptionBit : unsigned { kJson = 1, kBare = 2, kHex = 4, kCommit = 8, kRaw = 16, kShell = 32, kDryRun = 64, kScript = 128 };

struct Command {
    const char *words;  // one or two words, e.g. "raw read"
    const char *usage;
    const char *help;
    unsigned options;  // OptionBits that the command takes
    int (*run)(Context &);
};

const Command kCommands[] = {
    {"get", "nvkeep get NAME|INDEX... [-n | --shell] [--json]",
     "Prints NAME=value for each item, NAME as given, with the value escaped as\n"
     "list does (\\\\ and \\xHH). -n prints the bare value of a single item, unescaped.\n"
     "--shell prints NAME='value' lines that a shell can source (an index is\n"
     "printed under the item's name). An item that cannot be read is reported on\n"
     "stderr and makes the status 1; an unknown name makes it 2.\n",
     kJson | kBare | kShell, CmdGet},
    {"set", "nvkeep set NAME|INDEX VALUE [NAME|INDEX VALUE]... [--commit] [--dry-run] [--json]\n"
            "       nvkeep set -s FILE [--dry-run] [--json]",
     "Changes items in the shared cache; --commit then writes every changed item\n"
     "to its medium. Needs root. All names and values are checked first: an\n"
     "unknown name, a value over 27 characters, or a factory item (200..296) in\n"
     "production mode changes nothing. Use -- before a value that starts with -\n"
     "(a negative number needs none).\n"
     "-s FILE (- for standard input) takes the items from a file, as fw_setenv -s:\n"
     "one item per line, \"NAME VALUE\" (the value is the rest of the line) or\n"
     "\"NAME=VALUE\"; blank lines and lines starting with # are skipped. Every line\n"
     "is checked before anything is written, then all are written and committed\n"
     "at once. --dry-run checks everything and prints what would be written.\n"
     "Production mode is what the library's factory commit sees: the flash copy\n"
     "of item 292 counts as open only when it is a sound record that starts with 0.\n",
     kJson | kCommit | kDryRun | kScript, CmdSet},
    {"commit", "nvkeep commit [--json]",
     "Writes every changed item of the cache to its medium (nvdata file, settings\n"
     "blocks, factory area).\n",
     kJson, CmdCommit},
    {"list", "nvkeep list [--shell] [--json]",
     "Every named item: index, NAME=value, and [not committed] for a value that\n"
     "waits in the cache. Items that cannot be read are shown as [unreadable].\n"
     "An index with two names is listed under both. Values are escaped: a\n"
     "backslash as \\\\, control bytes as \\xHH. --shell prints NAME='value' lines\n"
     "that a shell can source, unreadable items as comments.\n",
     kJson | kShell, CmdList},
    {"raw read", "nvkeep raw read OFFSET LENGTH [--hex] [--json]",
     "Writes LENGTH bytes of the raw settings region (114656 bytes) from OFFSET\n"
     "to stdout, as bytes, or as one line of hex with --hex.\n",
     kJson | kHex, CmdRawRead},
    {"raw write", "nvkeep raw write OFFSET [--hex] [--json] < BYTES",
     "Writes the bytes of stdin (hex text with --hex) into the raw settings region\n"
     "from OFFSET and commits them to the settings blocks. Input that does not\n"
     "fit the region writes nothing.\n",
     kJson | kHex, CmdRawWrite},
    {"buffer read", "nvkeep buffer read BASE LENGTH [--json]",
     "Prints in hex a binary value of LENGTH bytes kept as hex text over the items\n"
     "from BASE on (27 characters per item; after eleven items the run goes on\n"
     "eleven items further).\n",
     kJson, CmdBufferRead},
    {"buffer write", "nvkeep buffer write BASE HEX [--json]",
     "Stores the bytes given in hex over the items from BASE on and commits (the\n"
     "commit writes every changed item). Needs root.\n",
     kJson, CmdBufferWrite},
    {"partitions", "nvkeep partitions [--json]",
     "The partition table (offset, size, whole 128 KiB blocks) and whether each\n"
     "partition passes the library's checks when read: the image digests of the\n"
     "image copies and the pair (first MiB), the records of the settings copies.\n",
     kJson, CmdPartitions},
    {"partition read", "nvkeep partition read N FILE [--json]",
     "Reads partition N (0..8) into FILE (- for standard output), as nanddump\n"
     "does, through the library: partitions 0..6 as their one erase block, the\n"
     "pair images 7 and 8 as the image their metadata record describes, passing\n"
     "over bad blocks. The images (1..3, 7, 8) and the settings copies (4..6) must\n"
     "pass the library's checks (digest, records); otherwise FILE is not written.\n",
     kJson, CmdPartitionRead},
    {"partition write", "nvkeep partition write N FILE [--json]",
     "Writes the image in FILE (- for standard input) to image partition N, as\n"
     "nandwrite does, through the library: copies 1..3 take exactly one erase\n"
     "block (131072 bytes) with the metadata record at its end, the pair images\n"
     "7 and 8 a record at the start and the data after it, written block by block\n"
     "past bad blocks. The image's record and SHA-256 digest are checked before\n"
     "anything is written, and the partition is read back and verified after.\n"
     "Partitions 0 and 4..6 are refused: they hold the partition table, the\n"
     "factory area and the settings, which set and raw write change.\n",
     kJson, CmdPartitionWrite},
    {"versions", "nvkeep versions [--raw] [--json]",
     "The version text of each software component (types 0..5), the effective\n"
     "active pair and the swapping flag. --raw keeps a trailing + of the root\n"
     "file system versions.\n",
     kJson | kRaw, CmdVersions},
    {"app-type", "nvkeep app-type [running|inactive] [-n] [--json]",
     "Whether a root file system carries the SIP or the H.323 application (or\n"
     "none). The inactive one is mounted read-only for the probe (needs root).\n",
     kJson | kBare, CmdAppType},
    {"swap-flag", "nvkeep swap-flag [set] [-n] [--json]",
     "Shows the swapping flag, or sets it. Nothing in the library clears it.\n",
     kJson | kBare, CmdSwapFlag},
    {"clear-nvdata", "nvkeep clear-nvdata [--json]",
     "Removes the nvdata file. The cache keeps serving items 0..25 until the next\n"
     "boot; a commit of one of them writes the file again.\n",
     kJson, CmdClearNvdata},
    {"clear-kelmofs", "nvkeep clear-kelmofs [--json]",
     "Sets NVKEEP_REBUILD_KELMOFS to 1 and commits. Needs root.\n",
     kJson, CmdClearKelmoFs},
};

const char kGeneralHelp[] =
    "usage: nvkeep [--json[=pretty]] COMMAND [ARGUMENTS...]\n"
    "       nvkeep COMMAND --help | --help | --version\n"
    "\n"
    "nvkeep: the phone's configuration items, raw settings region and flash partitions.\n"
    "\n"
    "Items\n"
    "  get NAME|INDEX... [-n|--shell]    NAME=value lines (-n: the bare value)\n"
    "  set NAME|INDEX VALUE... [--commit] change items (root)\n"
    "  set -s FILE [--dry-run]           change and commit the items of a file (root)\n"
    "  commit                            write changed items to their media\n"
    "  list [--shell]                    every named item with index, value, state\n"
    "  clear-nvdata                      remove the nvdata file (items 0..25)\n"
    "  clear-kelmofs                     ask for a rebuild of the Kelmo file system (root)\n"
    "Bytes\n"
    "  raw read OFFSET LENGTH [--hex]    bytes of the raw settings region\n"
    "  raw write OFFSET [--hex] < BYTES  write and commit bytes of the raw region\n"
    "  buffer read BASE LENGTH           a binary value kept over items, in hex\n"
    "  buffer write BASE HEX             store a binary value over items (root)\n"
    "Flash and software\n"
    "  partitions                        partition table, and whether each verifies\n"
    "  partition read N FILE             a partition's content into FILE (nanddump)\n"
    "  partition write N FILE            an image into partition 1..3, 7 or 8 (nandwrite)\n"
    "  versions [--raw]                  software versions, active pair, swapping flag\n"
    "  app-type [running|inactive] [-n]  SIP or H.323 application\n"
    "  swap-flag [set] [-n]              show or set the swapping flag\n"
    "\n"
    "Options: --json (one JSON document on stdout, every command; --json=pretty\n"
    "indents it; when \"ok\" is false its \"error\" says why), --help (also after a\n"
    "command), --version, -- (ends the options, for values that start with -).\n"
    "Items are given by their exact name or by index 0..296; a value has at most\n"
    "27 characters. Numbers are decimal or hex with 0x.\n"
    "The library's own messages go to stdout as they happen (with --json into the\n"
    "document's \"library_messages\"; to stderr with -n, --shell and for raw bytes).\n"
    "The tool's own errors go to stderr.\n"
    "Exit status: 0 all done; 1 a library call failed (what was done before it\n"
    "stays done); 2 refused before anything was changed: bad usage or input, not\n"
    "root, or production mode.\n";

void PrintCommandHelp(const Command &command) {
    std::printf("usage: %s\n\n%s", command.usage, command.help);
    std::printf("\nOptions of every command: --json[=pretty], --help. See nvkeep(1).\n");
}

// Splits "raw read" into its words.
std::vector<std::string> Words(const char *text) {
    std::vector<std::string> words;
    std::string word;
    for (const char *c = text;; ++c) {
        if (*c == ' ' || *c == '\0') {
            if (!word.empty()) words.push_back(word);
            word.clear();
            if (*c == '\0') break;
        } else {
            word += *c;
        }
    }
    return words;
}

// The command whose words start the argument list, longest first.
const Command *FindCommand(const std::vector<std::string> &arguments, size_t *used) {
    const Command *found = nullptr;
    for (const Command &command : kCommands) {
        std::vector<std::string> words = Words(command.words);
        if (words.size() > arguments.size()) continue;
        bool match = true;
        for (size_t i = 0; i < words.size(); ++i) match = match && words[i] == arguments[i];
        if (match && (!found || words.size() > *used)) {
            found = &command;
            *used = words.size();
        }
    }
    return found;
}

int Usage(const std::string &message) {
    std::fprintf(stderr, "nvkeep: %s\nTry 'nvkeep --help'.\n", message.c_str());
    return kExitBadInput;
}

}  // namespace

int Main(int argc, char **argv) {
    std::string loadMessages = TakeLoadMessages();
    std::vector<std::string> words;
    Options options;
    unsigned given = 0;
    bool help = false;
    bool version = false;
    std::string unknownOption;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        // A negative number is a value (calibration items hold "-12"), not an option.
        bool negativeNumber = argument.size() > 1 && argument[0] == '-' &&
                              argument.find_first_not_of("0123456789", 1) == std::string::npos;
        if (optionsEnded || argument.size() < 2 || argument[0] != '-' || negativeNumber) {
            words.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "--help" || argument == "-h") {
            help = true;
        } else if (argument == "--version") {
            version = true;
        } else if (argument == "--json") {
            given |= kJson;
        } else if (argument == "--json=pretty") {
            given |= kJson;
            options.pretty = true;
        } else if (argument == "--shell") {
            given |= kShell;
        } else if (argument == "--dry-run") {
            given |= kDryRun;
        } else if (argument == "-s") {
            given |= kScript;
            if (i + 1 < argc) {
                options.script = argv[++i];
            } else if (unknownOption.empty()) {
                unknownOption = "-s without a FILE";
            }
        } else if (argument == "-n") {
            given |= kBare;
        } else if (argument == "--hex") {
            given |= kHex;
        } else if (argument == "--commit") {
            given |= kCommit;
        } else if (argument == "--raw") {
            given |= kRaw;
        } else if (unknownOption.empty()) {
            unknownOption = argument;
        }
    }
    if (!words.empty() && words[0] == "help") {
        words.erase(words.begin());
        help = true;
    }

    size_t used = 0;
    const Command *command = FindCommand(words, &used);
    int refusal = -1;  // the status when the command does not run
    if (version) {
        std::printf("nvkeep %d.%d.%d\n", NVKEEP_VERSION_MAJOR, NVKEEP_VERSION_MINOR, NVKEEP_VERSION_PATCH);
        refusal = kExitOk;
    } else if (help) {
        if (command) PrintCommandHelp(*command);
        else std::fputs(kGeneralHelp, stdout);
        refusal = kExitOk;
    } else if (words.empty()) {
        std::fputs(kGeneralHelp, stderr);
        refusal = kExitBadInput;
    } else if (!command) {
        bool family = words.size() > 1 && (words[0] == "raw" || words[0] == "buffer" || words[0] == "partition");
        refusal = Usage("unknown command \"" + words[0] + (family ? " " + words[1] : "") + "\"");
    } else if (!unknownOption.empty()) {
        refusal = Usage(unknownOption.rfind("-s ", 0) == 0 ? unknownOption : "unknown option " + unknownOption);
    } else if (given & ~command->options) {
        std::fprintf(stderr, "nvkeep: %s does not take that option\nusage: %s\n", command->words, command->usage);
        refusal = kExitBadInput;
    } else if ((given & kBare) && (given & kShell)) {
        refusal = Usage("-n and --shell exclude each other");
    }
    if (refusal >= 0) {
        // No data was printed: the library's texts from loading stay on stdout.
        std::fputs(loadMessages.c_str(), stdout);
        return refusal;
    }

    options.json = given & kJson;
    options.bare = given & kBare;
    options.hex = given & kHex;
    options.commit = given & kCommit;
    options.raw = given & kRaw;
    options.shell = given & kShell;
    options.dryRun = given & kDryRun;
    // Raw bytes and bare values are for programs: the library's messages
    // then go to stderr.
    // Shell lines are sourced, so they are data too; so is a partition read
    // to standard output.
    bool toStdout = words.size() > used + 1 && words[used + 1] == "-";
    bool dataOut = (command->run == CmdRawRead && !options.hex) || options.bare || options.shell ||
                   (command->run == CmdPartitionRead && toStdout);
    OutputMode mode = options.json ? OutputMode::Json : dataOut ? OutputMode::Data : OutputMode::Text;

    Context context(std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(used), words.end()), options, mode,
                    std::move(loadMessages));
    context.usage = command->usage;
    int status = command->run(context);
    std::fflush(stdout);
    return status;
}

}  // namespace nvkeep_tool

int main(int argc, char **argv) { return nvkeep_tool::Main(argc, argv); }
