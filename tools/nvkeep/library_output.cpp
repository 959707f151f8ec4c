// SPDX-License-Identifier: MIT
#include "library_output.h"

#include <cstdio>

#include "log.h"
#include "nvkeep.h"

namespace nvkeep_tool {
namespace {

// Filled before main, while the library loads: built on first use, so
// that it needs no constructor of the tool to have run.
std::vector<std::string> &LoadMessages() {
    static std::vector<std::string> messages;
    return messages;
}

}  // namespace

std::vector<std::string> TakeLoadMessages() { return std::move(LoadMessages()); }

LibraryOutput::LibraryOutput(OutputMode mode, std::vector<std::string> loadMessages) : mode_(mode) {
    passOn(loadMessages);
    NvKeep_SetMessageHandler(Receive, this);
    nvkeep::SetMessageHandler(Receive, this);  // the image check's digest, run in process
}

LibraryOutput::~LibraryOutput() {
    NvKeep_SetMessageHandler(nullptr, nullptr);
    nvkeep::SetMessageHandler(nullptr, nullptr);
}

void LibraryOutput::Receive(const NvKeepMessage *message, void *context) {
    auto *output = static_cast<LibraryOutput *>(context);
    if (output->running_) output->last_.emplace_back(message->text);
    else output->passOn({message->text});
}

void LibraryOutput::passOn(const std::vector<std::string> &messages) {
    if (mode_ == OutputMode::Json) {
        jsonLines_.insert(jsonLines_.end(), messages.begin(), messages.end());
        return;
    }
    std::fflush(stdout);  // keep the order of stdout and stderr on a terminal
    for (const std::string &line : messages) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace nvkeep_tool

// The library calls this for the messages of its load, before main.
extern "C" __attribute__((visibility("default"))) void NvKeep_LoadMessageHandler(const NvKeepMessage *message) {
    nvkeep_tool::LoadMessages().emplace_back(message->text);
}
