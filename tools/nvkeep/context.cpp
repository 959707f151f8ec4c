// SPDX-License-Identifier: MIT
#include "context.h"

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "parse.h"

namespace nvkeep_tool {

// Carries one command run from its arguments to its exit status and gathers what there is to
// report on the way. Messages go to stderr at once and, apart from the help hint, are also kept,
// so that printJson can repeat them in the JSON document; errors and notes must therefore be
// recorded before printJson or finish is called. Failed library calls pass through callFailed,
// which first asks the store report for a cause, or through flashCallFailed, which takes the
// caller's reason. The store report is fetched on demand and kept for the rest of the run.
// loadMessages is not moved into the library member, because loadSpoke is taken from it as well.
Context::Context(std::string commandWords, std::vector<std::string> arguments, Options given, OutputMode mode,
                 std::vector<std::string> loadMessages)
    : command(std::move(commandWords)), args(std::move(arguments)), options(std::move(given)),
      library(mode, loadMessages), loadSpoke(!loadMessages.empty()) {}

// Returns a snapshot that later calls share: a part already fetched is not asked for again, so
// changes made in between do not show. The reference stays valid as long as the context, but a
// later call for a larger part overwrites what it refers to.
const NvKeepReport &Context::report(ReportPart upTo) const {
    // Each part is a prefix of the struct, ending right after its last field: the offset of that
    // field plus its size. A part without a case of its own gets the whole struct. The sizes added
    // must match the types of the fields named, or the prefix would cut one short or reach into
    // the next.
    const size_t size = upTo == ReportPart::kRegionAndLock ? offsetof(NvKeepReport, writer_waited_ms) + sizeof(uint32_t)
                        : upTo == ReportPart::kItemCounts  ? offsetof(NvKeepReport, factory) + sizeof(NvKeepTierReport)
                        : upTo == ReportPart::kFactoryArea ? offsetof(NvKeepReport, production_mode) + sizeof(int32_t)
                                                           : sizeof(NvKeepReport);
    // make_unique zeroes the plain struct, so fields past the requested prefix read as zero, not
    // as garbage.
    if (!report_) report_ = std::make_unique<NvKeepReport>();
    // Calls the library just when more is wanted than was fetched so far. After a full report, a
    // request for kRegionAndLock costs nothing; the other way round, the larger prefix is fetched
    // anew from the start.
    if (reportSize_ < size) {
        NvKeep_Report(report_.get(), size);
        reportSize_ = size;
    }
    return *report_;
}

// Empty when the process has an item cache. Asks for the smallest part, which already holds the
// region fields.
std::string Context::noCacheReason() const { return RegionProblem(report(ReportPart::kRegionAndLock)); }

void Context::error(const std::string &message) const {
    std::fflush(stdout);  // keep the order of stdout and stderr on a terminal
    std::fprintf(stderr, "nvkeep: %s\n", message.c_str());
    // The order matters: printJson takes the first entry as the main message.
    errors_.push_back(message);
}

// For remarks that are no failure: they end up under "notes" in the JSON document and do not touch
// the exit status.
void Context::note(const std::string &message) const {
    std::fflush(stdout);
    std::fprintf(stderr, "nvkeep: %s\n", message.c_str());
    notes_.push_back(message);
}

// For "raw read" this prints "see nvkeep raw read --help". It is not recorded, so the JSON
// document does not show it.
void Context::hint() const { std::fprintf(stderr, "see nvkeep %s --help\n", command.c_str()); }

int Context::badInput(const std::string &message) const {
    error(message);
    hint();
    if (options.json) return printJson(json::Object(), false, kExitBadInput);
    return kExitBadInput;
}

// Call this before the first write, since the text promises that nothing was changed. Unlike
// badInput it gives no help hint.
int Context::refuse(const std::string &message) const {
    error(message + "; nothing was changed");
    if (options.json) return printJson(json::Object(), false, kExitBadInput);
    return kExitBadInput;
}

std::string Context::lastFailureReason() const {
    // The tool tells the causes apart by result codes and its own checks
    // where it can: writes are refused before the call when the tool is not
    // root or a value is too long, and a failed item read is judged in
    // items.cpp. These two share NVKEEP_ERROR with every other failure of
    // their calls; the store report tells them.
    const std::string noCache = noCacheReason();
    // The missing cache is tested before the held lock, so it wins when both apply. An empty
    // result means that the report knows no cause and the caller's own explanation is to be used.
    if (!noCache.empty()) return "no cache: " + noCache;
    if (report(ReportPart::kRegionAndLock).writer == NVKEEP_WRITER_HELD)
        return "the cache lock was not released: a living process holds it (a flash request may be stuck)";
    return "";
}

// A cause found in the store report takes precedence; otherwise is used when there is none.
void Context::callFailed(const std::string &what, int code, const std::string &otherwise) const {
    std::string reason = lastFailureReason();
    if (reason.empty()) reason = otherwise;
    callFailedBecause(what, code, reason, library.lastMessages());
}

// Skips the store report, so a cache or lock problem is not named as the cause of a failed flash
// call.
void Context::flashCallFailed(const std::string &what, int code, const std::string &otherwise) const {
    callFailedBecause(what, code, otherwise, library.lastMessages());
}

void Context::callFailedBecause(const std::string &what, int code, const std::string &reason,
                                const std::vector<std::string> &messages) const {
    // With what "commit", code 5 and no reason, the line reads "commit failed (code 5)"; a reason
    // goes in between, after a colon.
    std::string message = what + " failed";
    if (!reason.empty()) message += ": " + reason;
    error(message + " (code " + std::to_string(code) + ")");
    // Appends, so the library's messages of several failed calls in one run are all kept.
    failedMessages_.insert(failedMessages_.end(), messages.begin(), messages.end());
}

// Takes the command's own fields in doc and adds the common ones after them. failedStatus counts
// only when ok is false; a success returns kExitOk whatever it holds.
int Context::printJson(json::Object doc, bool ok, int failedStatus) const {
    doc.add("ok", json::Bool(ok));
    if (!ok) {
        json::Object error;
        // A command may fail without having recorded an error; the fallback text keeps the field
        // present.
        error.add("message", errors_.empty() ? json::Str("failed") : json::Str(errors_.front()));
        error.add("messages", json::Strings(errors_));
        error.add("library_messages", json::Strings(failedMessages_));
        error.add("status", json::Num(failedStatus));
        doc.add("error", error.str());
    }
    if (!notes_.empty()) doc.add("notes", json::Strings(notes_));
    // Present on success too, unlike the list inside "error", which holds just the messages passed
    // along with failed calls.
    doc.add("library_messages", json::Strings(library.jsonLines()));
    std::string text = doc.str();
    if (options.pretty) text = json::Pretty(text);
    std::printf("%s\n", text.c_str());
    return ok ? kExitOk : failedStatus;
}

// The ending for a command with no JSON fields of its own. Without --json it prints nothing and
// just turns ok into the status.
int Context::finish(bool ok) const {
    if (options.json) return printJson(json::Object(), ok);
    return ok ? kExitOk : kExitFailed;
}

// Turns the region fields into one sentence for the user, or "" when there is a cache. The problem
// code is looked at just for the states NONE and REFUSED.
std::string RegionProblem(const NvKeepReport &report) {
    if (report.region != NVKEEP_REGION_NONE && report.region != NVKEEP_REGION_REFUSED) return "";
    switch (static_cast<NvKeepRegionProblem>(report.region_problem)) {
    case NVKEEP_REGION_NO_CRAFT_GROUP:
        return "the group craft does not exist: the library cannot open its item cache, and every item call fails "
               "(the phone's image must define the group craft)";
    case NVKEEP_REGION_NOT_PERMITTED:
        return "this process may not take the group craft or open the item cache (run as root or as a member of craft)";
    case NVKEEP_REGION_NO_ROOM:
        return "/dev/shm is full: there is no room for the item cache";
    case NVKEEP_REGION_NOT_TRUSTED:
        return std::string("the item cache in /dev/shm is not the library's (") + report.region_reason +
               "): it is not used; reboot the phone, whose start-up as root replaces it";
    case NVKEEP_REGION_NEVER_READY:
        return "the item cache was never marked ready (the program that created it died while loading it): "
               "reboot the phone";
    case NVKEEP_REGION_LOAD_FAILED:
        return "the load of the item cache, which this program ran, failed: this program has no item cache, the "
               "others use it with the items of the failed medium unreadable; fix it and reboot";
    case NVKEEP_REGION_FAILED:
        // The system's text is added when an errno was recorded: 13 gives " (Permission denied)"
        // on Linux, 0 leaves the brackets out. The outer parentheses are needed because + binds
        // tighter than ?:.
        return std::string("the item cache cannot be opened or mapped in /dev/shm") +
               (report.region_errno != 0 ? std::string(" (") + std::strerror(report.region_errno) + ")" : "") +
               ": every item call fails";
    case NVKEEP_REGION_PROBLEM_NONE:
        break;
    }
    // Reached for PROBLEM_NONE and for a code that the switch does not list, so a missing cache
    // never yields an empty string.
    return "the library has no item cache in this process";
}

// Tests the effective user, so a program running set-user-ID root counts as root.
bool IsRoot() { return geteuid() == 0; }

}  // namespace nvkeep_tool
