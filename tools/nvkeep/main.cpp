// SPDX-License-Identifier: MIT
// nvkeep: the command line of libnvkeep. A command line that needs no
// store (help, version, usage errors) is answered at once; any other runs
// its command (cmd_*.cpp) with a Context. The library's load, before main,
// hands its messages to NvKeep_LoadMessageHandler (library_output.cpp):
// they are passed on like those of any call.
#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands.h"

namespace nvkeep_tool {

int Main(int argc, char **argv) {
    std::vector<std::string> loadMessages = TakeLoadMessages();
    CommandLine line = ParseCommandLine(argc, argv);
    int answered = AnswerWithoutLibrary(line);
    if (answered >= 0) return answered;

    Context context(line.command->words, line.args, line.options, OutputModeOf(line), std::move(loadMessages));
    // A load that spoke may have left this process without a cache: say
    // what that means, in the tool's words; status reports it itself.
    if (line.command->run != CmdStatus && context.loadSpoke) {
        const std::string problem = context.noCacheReason();
        if (!problem.empty()) context.note(problem);
    }
    int status = line.command->run(context);
    std::fflush(stdout);
    return status;
}

}  // namespace nvkeep_tool

int main(int argc, char **argv) { return nvkeep_tool::Main(argc, argv); }
