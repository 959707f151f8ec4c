// SPDX-License-Identifier: MIT
#include "context.h"

#include <unistd.h>

#include <cstdio>

#include "parse.h"

namespace nvkeep_tool {

Context::Context(std::string commandWords, std::vector<std::string> arguments, Options given, OutputMode mode,
                 std::string loadMessages)
    : command(std::move(commandWords)), args(std::move(arguments)), options(std::move(given)),
      library(mode, loadMessages), loadFailure(LoadFailureMeaning(loadMessages)) {}

void Context::error(const std::string &message) const {
    std::fflush(stdout);  // keep the order of stdout and stderr on a terminal
    std::fprintf(stderr, "nvkeep: %s\n", message.c_str());
    errors_.push_back(message);
}

void Context::note(const std::string &message) const {
    std::fflush(stdout);
    std::fprintf(stderr, "nvkeep: %s\n", message.c_str());
    notes_.push_back(message);
}

void Context::hint() const { std::fprintf(stderr, "see nvkeep %s --help\n", command.c_str()); }

int Context::badInput(const std::string &message) const {
    error(message);
    hint();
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
        return loadFailure.empty() ? "no cache: the shared item cache could not be opened or loaded in this process; "
                                     "reboot the phone (its start-up loads the cache as root)"
                                   : "no cache: " + loadFailure;
    if (library.lastMentioned("waiting for the cache lock"))
        return "the cache lock was not released: a living process holds it (a flash request may be stuck)";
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
    for (std::string &line : SplitLines(text)) failedMessages_.push_back(std::move(line));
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
    if (!notes_.empty()) doc.add("notes", json::Strings(notes_));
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

std::string LoadFailureMeaning(const std::string &text) {
    // The messages of the library's load (OpenCache, and the loader's first
    // steps, whose failure ends the load), matched exactly.
    auto has = [&text](const char *part) { return text.find(part) != std::string::npos; };
    if (has("Call to getgrnam for craft failed"))
        return "the group craft does not exist: the library cannot open its item cache, and every item call fails "
               "(the phone's image must define the group craft)";
    if (has("Call to setegid for group"))
        return "this process may not take the group craft: the library cannot open its item cache "
               "(run as root or as a member of craft)";
    size_t refusing = text.find("Refusing /libnvkeep_cache: ");
    if (refusing != std::string::npos) {
        size_t start = refusing + std::string("Refusing /libnvkeep_cache: ").size();
        std::string why = text.substr(start, text.find('\n', start) - start);
        return "the item cache /dev/shm/libnvkeep_cache is not the library's (" + why +
               "): it is not used; remove it and reboot the phone";
    }
    if (has("Timed out waiting for initialization to complete"))
        return "the item cache was never marked ready (the program that created it died while loading it): "
               "reboot the phone";
    if (has("/dev/shm is full")) return "/dev/shm is full: there is no room for the item cache";
    if (has("Call to shm_open failed") || has("Call to fstat failed") || has("Call to ftruncate failed") ||
        has("Call to posix_fallocate failed") || has("Call to mmap failed"))
        return "the item cache cannot be opened or mapped in /dev/shm: every item call fails";
    if (has(" in nvdata): "))
        return "the nvdata file /KelmoDir/nvdata/EEPROM.dat cannot be read, so the load failed: the program that "
               "loaded the cache (this one) has no item cache, the others use it with items 0..25 unreadable; fix "
               "the file and reboot";
    if (has(" in ubootenv): "))
        return "the boot environment import failed (/sbin/fw_printenv), so the load failed: the program that "
               "loaded the cache (this one) has no item cache, the others use it with the imported items empty; "
               "reboot the phone";
    return "";
}

bool IsRoot() { return geteuid() == 0; }

}  // namespace nvkeep_tool
