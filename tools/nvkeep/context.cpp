// SPDX-License-Identifier: MIT
#include "context.h"

#include <unistd.h>

#include <cstdio>

namespace nvkeep_tool {

void Context::error(const std::string &message) const {
    std::fflush(stdout);  // keep the order of stdout and stderr on a terminal
    std::fprintf(stderr, "nvkeep: %s\n", message.c_str());
    errors_.push_back(message);
}

int Context::badInput(const std::string &message) const {
    error(message);
    if (!usage.empty()) std::fprintf(stderr, "usage: %s\n", usage.c_str());
    if (options.json) return printJson(json::Object(), false, kExitBadInput);
    return kExitBadInput;
}

int Context::refuse(const std::string &message) const {
    error(message + "; nothing was changed");
    if (options.json) return printJson(json::Object(), false, kExitBadInput);
    return kExitBadInput;
}

std::string Context::lastFailureReason() const {
    // The tool tells the causes apart by result codes and its own checks
    // where it can: writes are refused before the call when the tool is not
    // root or a value is too long, and a failed item read is judged in
    // cmd_items.cpp. These three share NVKEEP_ERROR with every other failure
    // of their calls, and only the library's text tells them: this process
    // has no cache, the lock's holder never released it, or the factory area
    // refused a commit in production mode (a failing settings copy or nvdata
    // file also gives a commit NVKEEP_ERROR). This is the one place that
    // reads the library's texts; they are matched exactly.
    if (library.lastMentioned("No cache\n"))
        return "no cache: the shared item cache could not be opened or loaded in this process; "
               "reboot the phone (its start-up loads the cache as root)";
    if (library.lastMentioned("waiting for the cache lock"))
        return "the cache lock was not released (a process may have died holding it); reboot the phone to recover";
    if (library.lastMentioned("Cannot modify factory settings in production mode."))
        return "production mode: the factory items (200..296) can no longer be changed";
    return "";
}

void Context::callFailed(const std::string &what, int code, const std::string &otherwise) const {
    std::string reason = lastFailureReason();
    if (reason.empty()) reason = otherwise;
    callFailedBecause(what, code, reason, library.lastMessages());
}

void Context::callFailedBecause(const std::string &what, int code, const std::string &reason,
                                const std::string &text) const {
    std::string message = what + " failed";
    if (!reason.empty()) message += ": " + reason;
    error(message + " (code " + std::to_string(code) + ")");
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        failedMessages_.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

int Context::printJson(json::Object doc, bool ok, int failedStatus) const {
    doc.add("ok", json::Bool(ok));
    if (!ok) {
        json::Object error;
        error.add("message", errors_.empty() ? json::Str("failed") : json::Str(errors_.front()));
        error.add("messages", json::Strings(errors_));
        error.add("library_messages", json::Strings(failedMessages_));
        error.add("status", json::Num(failedStatus));
        doc.add("error", error.str());
    }
    doc.add("library_messages", json::Strings(library.jsonLines()));
    std::string text = doc.str();
    if (options.pretty) text = json::Pretty(text);
    std::printf("%s\n", text.c_str());
    return ok ? kExitOk : failedStatus;
}

int Context::finish(bool ok) const {
    if (options.json) return printJson(json::Object(), ok);
    return ok ? kExitOk : kExitFailed;
}

bool IsRoot() { return geteuid() == 0; }

}  // namespace nvkeep_tool
