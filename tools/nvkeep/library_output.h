// SPDX-License-Identifier: MIT
// The library reports every failure as a text on standard output. The tool
// runs each library call (and the loading of the library) with that output
// caught, so that it can
//  - tell the user why a call failed where only its text says (no cache, a
//    lock never released, production mode),
//  - keep output for programs (JSON, raw bytes, bare values) free of stray lines,
// and then passes the texts on: to standard output in text mode, into the
// JSON document in JSON mode, to standard error when stdout carries data.
#pragma once

#include <string>
#include <vector>

namespace nvkeep_tool {

enum class OutputMode { Text, Json, Data };

// Starts catching what the library prints while it is loaded: called by
// the program's hook that runs before the constructors of its libraries.
void CatchLoadMessages();

// Ends the catching of what the library printed while it was loaded
// (before main) and returns it. Called first thing in main.
std::string TakeLoadMessages();

class LibraryOutput {
public:
    // loadMessages: what TakeLoadMessages gave, passed on like a call's.
    LibraryOutput(OutputMode mode, std::string loadMessages);
    ~LibraryOutput();
    LibraryOutput(const LibraryOutput &) = delete;
    LibraryOutput &operator=(const LibraryOutput &) = delete;

    // Runs call() and returns its result; what the library printed during
    // the call is then in lastMessages() and has been passed on.
    template <typename Call>
    int run(Call &&call) {
        begin();
        int result = call();
        end();
        return result;
    }
    // As run, but the text is held back (in lastMessages()) until
    // passOnHeld(): for a probe whose expected failure means nothing to the user.
    template <typename Call>
    int runHeld(Call &&call) {
        begin();
        int result = call();
        end(false);
        return result;
    }
    void passOnHeld() { passOn(); }

    // What the library printed while it was loaded.
    const std::string &loadMessages() const { return load_; }
    // The library's text of the last call.
    const std::string &lastMessages() const { return last_; }
    bool lastMentioned(const char *text) const;
    // Every line kept for the JSON document (JSON mode only).
    const std::vector<std::string> &jsonLines() const { return jsonLines_; }
    OutputMode mode() const { return mode_; }

private:
    void begin();
    void end(bool passOnText = true);
    void passOn();  // last_ to where the mode sends it

    OutputMode mode_;
    int captureFd_ = -1;  // an anonymous file that stands in for stdout
    int savedStdout_ = -1;
    std::string load_;
    std::string last_;
    std::vector<std::string> jsonLines_;
};

}  // namespace nvkeep_tool
