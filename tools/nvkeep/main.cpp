// SPDX-License-Identifier: MIT
// nvkeep: the command line of libnvkeep. A command line that needs no
// library (help, version, usage errors) is answered before the library is
// loaded; any other runs its command (cmd_*.cpp) with a Context.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands.h"

namespace nvkeep_tool {

namespace {

// Runs before the constructors of the shared libraries, the library's
// among them, which opens (and may create and load) the item cache and
// reports its problems on stdout. Help, version and usage errors need no
// cache, so they are answered here and the library never runs; for every
// other command the catching of the load's messages starts.
void BeforeLibraryLoads(int argc, char **argv, char **) {
    int status = AnswerWithoutLibrary(ParseCommandLine(argc, argv));
    if (status >= 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(status);
    }
    NoteRegionBeforeLoad();
    CatchLoadMessages();
}

__attribute__((section(".preinit_array"), used)) void (*const kBeforeLibraryLoads)(int, char **, char **) = BeforeLibraryLoads;

}  // namespace

int Main(int argc, char **argv) {
    std::string loadMessages = TakeLoadMessages();
    CommandLine line = ParseCommandLine(argc, argv);
    int answered = AnswerWithoutLibrary(line);
    if (answered >= 0) return answered;

    Context context(line.command->words, line.args, line.options, OutputModeOf(line), std::move(loadMessages));
    // What a failed load means, in the tool's words; status reports it itself.
    if (line.command->run != CmdStatus && !context.loadFailure.empty()) context.note(context.loadFailure);
    int status = line.command->run(context);
    std::fflush(stdout);
    return status;
}

}  // namespace nvkeep_tool

int main(int argc, char **argv) { return nvkeep_tool::Main(argc, argv); }
