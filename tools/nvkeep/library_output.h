// SPDX-License-Identifier: MIT
// Where the library's messages go. The tool takes them through the
// library's message handler and passes them on: to standard error in text
// mode (standard output carries the data), into the JSON document in JSON
// mode. The tool judges failures by result codes and the store report,
// never by these texts.
#pragma once

#include <string>
#include <vector>

struct NvKeepMessage;

namespace nvkeep_tool {

enum class OutputMode { Text, Json, Data };

// The messages of the library's load, which ran before main (taken by the
// tool's NvKeep_LoadMessageHandler); each line once.
std::vector<std::string> TakeLoadMessages();

class LibraryOutput {
public:
    // loadMessages: what TakeLoadMessages gave, passed on like a call's.
    LibraryOutput(OutputMode mode, std::vector<std::string> loadMessages);
    ~LibraryOutput();
    LibraryOutput(const LibraryOutput &) = delete;
    LibraryOutput &operator=(const LibraryOutput &) = delete;

    // Runs call() and returns its result; what the library reported during
    // the call is then in lastMessages() and has been passed on.
    template <typename Call>
    int run(Call &&call) {
        begin();
        int result = call();
        running_ = false;
        passOn(last_);
        return result;
    }
    // As run, but the messages are held back (in lastMessages()) until
    // passOnHeld(): for a probe whose expected failure means nothing to the user.
    template <typename Call>
    int runHeld(Call &&call) {
        begin();
        int result = call();
        running_ = false;
        return result;
    }
    void passOnHeld() { passOn(last_); }

    // The library's messages of the last call, each without its newline.
    const std::vector<std::string> &lastMessages() const { return last_; }
    // Every message kept for the JSON document (JSON mode only).
    const std::vector<std::string> &jsonLines() const { return jsonLines_; }
    OutputMode mode() const { return mode_; }

private:
    // A message of a call made outside run() is passed on at once.
    static void Receive(const NvKeepMessage *message, void *context);
    void begin() {
        last_.clear();
        running_ = true;
    }
    void passOn(const std::vector<std::string> &messages);  // to where the mode sends them

    OutputMode mode_;
    bool running_ = false;
    std::vector<std::string> last_;
    std::vector<std::string> jsonLines_;
};

}  // namespace nvkeep_tool
