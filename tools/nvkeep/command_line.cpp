// SPDX-License-Identifier: MIT
#include "command_line.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

#include "nvkeep.h"

namespace nvkeep_tool {

namespace {

// Codes of the options without a short form.
enum LongOnly : int { kShellCode = 256, kDryRunCode, kForceCode, kListCommandsCode, kCountCode, kTimeoutCode };

struct OptionDescription {
    unsigned bit;  // 0: not a command's option
    option getopt;
    const char *forms;  // as the help shows them
    const char *help;
    bool Options::*flag = nullptr;          // set when the option is given
    std::string Options::*value = nullptr;  // its argument
};

const OptionDescription kOptionDescriptions[] = {
    {kBare, {"bare", no_argument, nullptr, 'n'}, "-n, --bare", "the bare value, unescaped", &Options::bare},
    {kShell, {"shell", no_argument, nullptr, kShellCode}, "--shell", "NAME='value' lines for a POSIX shell", &Options::shell},
    {kCommit, {"commit", no_argument, nullptr, 'c'}, "-c, --commit", "commit the changed items", &Options::commit},
    {kScript, {"script", required_argument, nullptr, 's'}, "-s, --script=FILE", "the items of FILE (- for stdin)", nullptr,
     &Options::script},
    {kDryRun, {"dry-run", no_argument, nullptr, kDryRunCode}, "--dry-run", "check and show the changes; write nothing",
     &Options::dryRun},
    {kForce, {"force", no_argument, nullptr, kForceCode}, "--force", "write values the item's checks refuse", &Options::force},
    {kHex, {"hex", no_argument, nullptr, 'x'}, "-x, --hex", "hex text in place of bytes", &Options::hex},
    {kRaw, {"raw", no_argument, nullptr, 'r'}, "-r, --raw", "keep a trailing + of root file system versions", &Options::raw},
    {kJson, {"json", optional_argument, nullptr, 'j'}, "-j, --json[=pretty]", "one JSON document on stdout", &Options::json},
    {kCount, {"count", required_argument, nullptr, kCountCode}, "--count=N", "stop after N changes", nullptr, &Options::count},
    {kTimeout, {"timeout", required_argument, nullptr, kTimeoutCode}, "--timeout=S", "stop after S seconds", nullptr,
     &Options::timeout},
    {0, {"help", no_argument, nullptr, 'h'}, "-h, --help", "this help"},
    {0, {"version", no_argument, nullptr, 'V'}, "-V, --version", "the version"},
    {0, {"list-commands", no_argument, nullptr, kListCommandsCode}, "--list-commands", "the command table"},
};
constexpr size_t kOptionCount = sizeof kOptionDescriptions / sizeof kOptionDescriptions[0];

// getopt_long's short options, from the descriptions: RETURN_IN_ORDER
// ("-"), so that words come back in place as code 1; ":" reports a missing
// argument as ':'. An optional argument (--json=pretty) has no short form.
std::string ShortOptions() {
    std::string letters = "-:";
    for (const OptionDescription &option : kOptionDescriptions) {
        if (option.getopt.val >= 256) continue;
        letters += static_cast<char>(option.getopt.val);
        if (option.getopt.has_arg == required_argument) letters += ':';
    }
    return letters;
}

// Expects exactly one bit, since it compares for equality. ParseCommandLine uses the result
// without a null test, so each bit it can set needs a row in the table.
const OptionDescription *DescriptionOf(unsigned bit) {
    for (const OptionDescription &option : kOptionDescriptions)
        if (option.bit == bit) return &option;
    return nullptr;
}

// The command option that getopt_long answers with code; nullptr for the
// others.
const OptionDescription *CommandOptionOf(int code) {
    for (const OptionDescription &option : kOptionDescriptions)
        if (option.bit != 0 && option.getopt.val == code) return &option;
    return nullptr;
}

std::string OptionName(const OptionDescription &option) { return std::string("--") + option.getopt.name; }

// A negative number is a value (calibration items hold "-12"), not an option.
bool NegativeNumber(const char *argument) {
    // True for "-12"; false for "-" alone, "-1.5" and "-0x10", because everything after the sign
    // has to be a decimal digit.
    return argument[0] == '-' && argument[1] != '\0' && std::strspn(argument + 1, "0123456789") == std::strlen(argument + 1);
}

// Splits at spaces, and runs of spaces give no empty words. The terminating NUL is treated like a
// space, so the last word is stored before the loop ends.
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
    for (const Command *command = CommandsBegin(); command != CommandsEnd(); ++command) {
        std::vector<std::string> words = Words(command->words);
        // Also keeps the index in the comparison below within arguments.
        if (words.size() > arguments.size()) continue;
        bool match = true;
        for (size_t i = 0; i < words.size(); ++i) match = match && words[i] == arguments[i];
        // With commands "a" and "a b", the arguments a b c select "a b" and set *used to 2,
        // whatever the order of the table. *used is read only once a match has set it, and stays
        // untouched when nothing matches.
        if (match && (!found || words.size() > *used)) {
            found = command;
            *used = words.size();
        }
    }
    return found;
}

std::string Synopsis(const Command &command) {
    std::string line = std::string("nvkeep ") + command.words;
    if (*command.arguments) line += std::string(" ") + command.arguments;
    for (const OptionDescription &option : kOptionDescriptions) {
        if (option.bit == 0 || !(command.options & option.bit) || option.bit == kScript) continue;
        const char *value = option.bit == kJson ? "[=pretty]" : option.bit == kCount ? "=N" : option.bit == kTimeout ? "=S" : "";
        line += " [" + OptionName(option) + value + "]";
    }
    return line;
}

void PrintCommandHelp(const Command &command) {
    std::printf("usage: %s\n\n%s\nOptions:\n", Synopsis(command).c_str(), command.help);
    // --help has no command bit, so it is let in by its code.
    for (const OptionDescription &option : kOptionDescriptions)
        if ((option.bit && (command.options & option.bit)) || option.getopt.val == 'h')
            std::printf("  %-22s %s\n", option.forms, option.help);
    std::printf("\nSee nvkeep(1).\n");
}

// The first word of two-word commands ("raw" of "raw read").
bool IsGroup(const std::string &word) {
    for (const Command *command = CommandsBegin(); command != CommandsEnd(); ++command) {
        std::vector<std::string> words = Words(command->words);
        if (words.size() > 1 && words[0] == word) return true;
    }
    return false;
}

// The help of a group of commands: each one's synopsis and summary.
void PrintGroupHelp(const std::string &group) {
    const char *lead = "usage:";
    std::string summaries;
    for (const Command *command = CommandsBegin(); command != CommandsEnd(); ++command) {
        std::vector<std::string> words = Words(command->words);
        if (words.size() < 2 || words[0] != group) continue;
        std::printf("%s %s\n", lead, Synopsis(*command).c_str());
        lead = "      ";
        char row[160];
        std::string left = std::string(command->words) + (*command->arguments ? " " : "") + command->arguments;
        std::snprintf(row, sizeof row, "  %-34s %s\n", left.c_str(), command->summary);
        summaries += row;
    }
    std::printf("\n%s\nEach command's own help: nvkeep %s COMMAND --help. See nvkeep(1).\n", summaries.c_str(),
                group.c_str());
}

void PrintGeneralHelp() {
    std::printf(
        "usage: nvkeep [OPTIONS] COMMAND [ARGUMENTS...]\n"
        "       nvkeep COMMAND --help | --help | --version\n"
        "\n"
        "nvkeep: the phone's configuration items, raw settings region and flash partitions.\n");
    const char *section = "";
    for (const Command *command = CommandsBegin(); command != CommandsEnd(); ++command) {
        if (std::strcmp(section, command->section) != 0) {
            section = command->section;
            std::printf("\n%s\n", section);
        }
        std::string left = std::string(command->words) + (*command->arguments ? " " : "") + command->arguments;
        std::printf("  %-34s %s\n", left.c_str(), command->summary);
    }
    std::printf("\nOptions (each command names those it takes in its --help):\n");
    for (const OptionDescription &option : kOptionDescriptions) std::printf("  %-22s %s\n", option.forms, option.help);
    std::printf(
        "  --                     ends the options, for values that start with -\n"
        "\n"
        "Items are given by their exact name or by index 0..296; a value has at most\n"
        "27 bytes. Numbers (indexes too) are decimal or hex with 0x.\n"
        "VALUES: get and list write a backslash as \\\\, control bytes and DEL as \\xHH,\n"
        "a leading ' as \\x27 and a space before a closing [not committed] as \\x20;\n"
        "set -s reads them back, and NAME='...' as a shell does.\n"
        "With --json, valid UTF-8 passes unchanged; in a value that is not UTF-8 each\n"
        "other byte comes as U+FFFD, and \"value_hex\" gives the exact bytes.\n"
        "The library's own messages go to stderr as they happen (with --json into the\n"
        "document's \"library_messages\").\n"
        "The tool's own errors go to stderr.\n"
        "Exit status: 0 all done; 1 a library call failed or something could not be\n"
        "read (what was done before it stays done; status: the store is degraded);\n"
        "2 refused before anything was changed: bad usage or input, not root, or\n"
        "production mode (status: a part could not be checked).\n");
}

// For the completion and the documentation test: "WORDS<TAB>OPTIONS<TAB>ARGUMENTS" lines.
void PrintCommandList() {
    for (const Command *command = CommandsBegin(); command != CommandsEnd(); ++command) {
        std::string options;
        for (const OptionDescription &option : kOptionDescriptions) {
            // Rows with bit 0 pass this test for each command; the next line takes out --version
            // and --list-commands, which leaves --help.
            if (option.bit && !(command->options & option.bit)) continue;
            if (option.getopt.val == 'V' || option.getopt.val == kListCommandsCode) continue;
            // Codes from 256 upwards belong to options without a letter and do not fit a char.
            if (option.getopt.val < 256) options += std::string(" -") + static_cast<char>(option.getopt.val);
            options += " " + OptionName(option);
            if (option.bit == kJson) options += " --json=pretty";
        }
        // Each option is added with a space in front, and + 1 skips the first one. The text cannot
        // be empty at this point, because --help is listed for each command.
        std::printf("%s\t%s\t%s\n", command->words, options.c_str() + 1, command->arguments);
    }
}

}  // namespace

CommandLine ParseCommandLine(int argc, char **argv) {
    CommandLine line;
    // getopt_long sees a stand-in for each negative number, so that it does
    // not take it for options; the word itself comes from argv.
    static char kNumberStandIn[] = "0";
    std::vector<char *> list(argv, argv + argc);
    list.push_back(nullptr);
    for (int i = 1; i < argc; ++i)
        if (NegativeNumber(argv[i])) list[static_cast<size_t>(i)] = kNumberStandIn;
    option longOptions[kOptionCount + 1] = {};
    for (size_t i = 0; i < kOptionCount; ++i) longOptions[i] = kOptionDescriptions[i].getopt;

    const std::string shortOptions = ShortOptions();

    std::vector<std::string> words;
    unsigned given = 0;
    opterr = 0;
    optind = 0;  // a fresh scan, also when parsed before
    for (int code; (code = getopt_long(argc, list.data(), shortOptions.c_str(), longOptions, nullptr)) != -1;) {
        const char *current = argv[optind - 1];
        // A command's option: its bit, and its argument where it takes one.
        if (const OptionDescription *option = CommandOptionOf(code)) {
            given |= option->bit;
            if (option->value) line.options.*option->value = optarg;
            if (code != 'j') continue;
        }
        switch (code) {
        case 1: words.push_back(current); break;
        case 'h': line.help = true; break;
        case 'V': line.version = true; break;
        case kListCommandsCode: line.listCommands = true; break;
        case 'j':
            if (optarg && std::strcmp(optarg, "pretty") != 0 && line.error.empty())
                line.error = std::string("--json takes only =pretty, not =") + optarg;
            line.options.pretty = optarg != nullptr;
            break;
        case ':':
            if (line.error.empty()) line.error = std::string(current) + " needs an argument";
            break;
        default:
            if (line.error.empty())
                line.error = optopt ? std::string("unknown option -") + static_cast<char>(optopt)
                                    : "unknown option " + std::string(current);
        }
    }
    for (int i = optind; i < argc; ++i) words.push_back(argv[i]);

    if (!words.empty() && words[0] == "help") {
        words.erase(words.begin());
        line.help = true;
    }
    size_t used = 0;
    line.command = FindCommand(words, &used);
    if (!line.command && !words.empty() && IsGroup(words[0])) line.group = words[0];
    line.args.assign(words.begin() + static_cast<std::ptrdiff_t>(used), words.end());
    for (const OptionDescription &option : kOptionDescriptions)
        if (option.flag) line.options.*option.flag = (given & option.bit) != 0;
    if (line.help || line.version || line.listCommands) return line;

    if (words.empty()) {
        line.noCommand = true;
        if (line.error.empty()) line.error = "no command given";
    } else if (!line.command) {
        bool family = words.size() > 1 && IsGroup(words[0]);
        line.error = "unknown command \"" + words[0] + (family ? " " + words[1] : "") + "\"";
    } else if (line.error.empty()) {
        unsigned refused = given & ~line.command->options;
        if (refused) {
            const OptionDescription *option = DescriptionOf(refused & (0u - refused));  // the lowest bit
            line.error = std::string(line.command->words) + " does not take the option " + OptionName(*option);
        } else if ((given & kBare) && (given & kShell)) {
            line.error = "-n and --shell exclude each other";
        }
    }
    return line;
}

int AnswerWithoutLibrary(const CommandLine &line) {
    if (line.version) {
        std::printf("nvkeep %d.%d.%d\n", NVKEEP_VERSION_MAJOR, NVKEEP_VERSION_MINOR, NVKEEP_VERSION_PATCH);
        return kExitOk;
    }
    if (line.listCommands) {
        PrintCommandList();
        return kExitOk;
    }
    if (line.help) {
        if (line.command) PrintCommandHelp(*line.command);
        else if (!line.group.empty()) PrintGroupHelp(line.group);
        else PrintGeneralHelp();
        return kExitOk;
    }
    if (!line.error.empty()) {
        std::fprintf(stderr, "nvkeep: %s\nsee nvkeep %s--help\n", line.error.c_str(),
                     line.command ? (std::string(line.command->words) + " ").c_str() : "");
        return kExitBadInput;
    }
    return -1;
}

// To be called only after AnswerWithoutLibrary has returned -1, because line.command is used
// without a null test. JSON is decided first and wins over the other options. Data stands for
// output that has to stay free of other text: bare or shell values, raw bytes unless hex is asked
// for, or a file argument of "-" as the second argument.
OutputMode OutputModeOf(const CommandLine &line) {
    if (line.options.json) return OutputMode::Json;
    bool data = line.options.bare || line.options.shell ||
                (line.command->data == DataOut::kUnlessHex && !line.options.hex) ||
                (line.command->data == DataOut::kWhenFileDash && line.args.size() > 1 && line.args[1] == "-");
    return data ? OutputMode::Data : OutputMode::Text;
}

}  // namespace nvkeep_tool
