// SPDX-License-Identifier: MIT
// What every command gets: its arguments and options, the library's
// messages and store report, and the ways to report an error or print a
// JSON document.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "json.h"
#include "library_output.h"
#include "nvkeep.h"

namespace nvkeep_tool {

// Exit statuses, as documented in the tool's help and man page.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;    // a library call failed; the rest was done
constexpr int kExitBadInput = 2;  // refused (bad usage or input, not root, production mode): nothing was changed

struct Options {
    bool json = false;    // --json
    bool bare = false;    // -n
    bool hex = false;     // --hex
    bool commit = false;  // --commit
    bool raw = false;     // --raw
    bool pretty = false;  // --json=pretty
    bool shell = false;   // --shell
    bool dryRun = false;  // --dry-run
    bool force = false;   // --force
    std::string script;   // -s FILE ("-": standard input)
    std::string count;    // --count=N, as given ("" when not)
    std::string timeout;  // --timeout=S, as given ("" when not)
};

class Context {
public:
    Context(std::string commandWords, std::vector<std::string> arguments, Options given, OutputMode mode,
            std::vector<std::string> loadMessages);

    std::string command;            // the command's words, e.g. "raw read"
    std::vector<std::string> args;  // after the command's own words
    Options options;
    LibraryOutput library;
    // Whether the library reported anything while it was loaded.
    bool loadSpoke;

    // The library's store report, taken on first use and kept for the
    // command. The library finds only the members a question needs (the
    // flash and the boot environment cost tens of milliseconds).
    enum class ReportPart { kRegionAndLock, kItemCounts, kFactoryArea, kAll };
    const NvKeepReport &report(ReportPart upTo = ReportPart::kAll) const;
    // Why this process has no item cache, in the tool's words; "" when it has one.
    std::string noCacheReason() const;

    // "nvkeep: " and the message, on standard error.
    void error(const std::string &message) const;
    // The same, for a remark that is no failure of the command.
    void note(const std::string &message) const;
    // The hint after bad input: "see nvkeep COMMAND --help".
    void hint() const;
    // Bad input: the message and the hint; kExitBadInput
    // (with --json also a document whose "error" says so).
    int badInput(const std::string &message) const;
    // A refusal before anything was changed (not root, production mode):
    // the message; kExitBadInput.
    int refuse(const std::string &message) const;
    // Why the last item call failed, where its code cannot tell (no cache,
    // a writer side never released), from the store report; "" otherwise.
    std::string lastFailureReason() const;
    // Reports a failed item call: what was being done, the reason (from the
    // store report, else otherwise) and the code.
    void callFailed(const std::string &what, int code, const std::string &otherwise = "") const;
    // The same for a flash call, which needs no cache: the reason is otherwise.
    void flashCallFailed(const std::string &what, int code, const std::string &otherwise) const;
    // The same with the reason and the library's messages of the call given.
    void callFailedBecause(const std::string &what, int code, const std::string &reason,
                           const std::vector<std::string> &libraryMessages) const;
    // Prints doc with "ok", the library's messages and, when not ok, an
    // "error" object (the tool's messages, the failed call's library
    // messages) added; returns the exit status (kExitOk when ok).
    int printJson(json::Object doc, bool ok, int failedStatus = kExitFailed) const;
    // A JSON document or nothing, for commands whose text mode prints nothing.
    int finish(bool ok) const;

private:
    mutable std::vector<std::string> errors_;           // what error() reported
    mutable std::vector<std::string> notes_;            // what note() reported
    mutable std::vector<std::string> failedMessages_;  // the library's texts of the failed calls
    mutable std::unique_ptr<NvKeepReport> report_;
    mutable size_t reportSize_ = 0;  // how much of report_ was asked for
};

// Why a process has no item cache by its store report, in the tool's
// words; "" when it has one.
std::string RegionProblem(const NvKeepReport &report);

// Whether the tool runs as the effective user root (writing items needs it).
bool IsRoot();

}  // namespace nvkeep_tool
