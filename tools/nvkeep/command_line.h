// SPDX-License-Identifier: MIT
// The command line: options parsed with getopt_long, the command found in
// the table, and what needs no library at all (help, version, the command
// list, usage errors), answered before the library is loaded.
#pragma once

#include <string>
#include <vector>

#include "commands.h"

namespace nvkeep_tool {

struct CommandLine {
    const Command *command = nullptr;
    std::string group;  // without a command: the group its first word names ("raw"), if any
    std::vector<std::string> args;  // after the command's own words
    Options options;
    bool help = false;
    bool version = false;
    bool listCommands = false;
    bool noCommand = false;
    std::string error;  // a usage error ("" when none)
};

// Parses argv. Uses only constant data, so that it can run before the
// program's own constructors.
CommandLine ParseCommandLine(int argc, char **argv);

// Prints the answer to a command line that needs no library and returns
// the exit status; -1 when the command is to run.
int AnswerWithoutLibrary(const CommandLine &line);

// Where the library's messages go while the command runs.
OutputMode OutputModeOf(const CommandLine &line);

}  // namespace nvkeep_tool
