#include "context.h"

#include <unistd.h>

#include <cstdio>

namespace nvkeep_tool {

void Context::error(const std::string &message) const {
    std::fflush(stdout);  // keep the order of stdout and stderr on a terminal
    std::fprintf(stderr, "nvkeep: %s\n", message.c_str());
}

int Context::badInput(const std::string &message) const {
    error(message);
    if (!usage.empty()) std::fprintf(stderr, "usage: %s\n", usage.c_str());
    return kExitBadInput;
}

std::string Context::lastFailureReason() const {
    // The library's own texts name the cause; match them exactly.
    if (library.lastMentioned("No cache"))
        return "no cache: the shared item cache could not be opened in this process";
    if (library.lastMentioned("Not root, cannot write"))
        return "not root: writing items needs the effective user root";
    if (library.lastMentioned("Cannot modify factory settings in production mode."))
        return "production mode: the factory items (200..296) can no longer be changed";
    if (library.lastMentioned("Data is too long"))
        return "value too long (at most 27 characters)";
    if (library.lastMentioned("hecksum mismatch"))  // "Checksum" and "checksum"
        return "the stored record is damaged or was never written";
    return "";
}

void Context::callFailed(const std::string &what, int code, const std::string &otherwise) const {
    std::string reason = lastFailureReason();
    if (reason.empty()) reason = otherwise;
    std::string message = what + " failed";
    if (!reason.empty()) message += ": " + reason;
    error(message + " (code " + std::to_string(code) + ")");
}

int Context::printJson(json::Object doc, bool ok) const {
    doc.add("ok", json::Bool(ok));
    doc.add("library_messages", json::Strings(library.jsonLines()));
    std::printf("%s\n", doc.str().c_str());
    return ok ? kExitOk : kExitFailed;
}

int Context::finish(bool ok) const {
    if (options.json) return printJson(json::Object(), ok);
    return ok ? kExitOk : kExitFailed;
}

bool IsRoot() { return geteuid() == 0; }

}  // namespace nvkeep_tool
