// SPDX-License-Identifier: MIT
// The one logging helper family of the library: every text it reports goes
// through these, one message per call, to the process's message handler
// (NvKeep_SetMessageHandler) or, without one, to standard output.
//  - NVLOG: the item store's messages, after the prefix
//    "libnvkeep (line L of FUNCTION in FILE): ". Each source file that uses
//    it defines `kLogUnit`, the file name the prefix carries ("item",
//    "cache", "nvdata", "ubootenv" or "nvkeep").
//  - NVLOG_AS: the same for a helper that reports on behalf of its caller,
//    whose name the prefix then carries.
//  - NVLOG_PLAIN: the plain lines of the flash layer, the flash tiers and
//    the software identity calls, without a prefix; the text brings its own
//    line end.
//  - NVKEEP_CALL: first line of every exported call: names the call in the
//    messages a handler receives.
#pragma once

#include "nvkeep.h"

namespace nvkeep {

void LogMessage(int line, const char *function, const char *unit, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void LogPlain(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The exported call in progress on this thread, for the scope of the
// object; a call made inside another keeps the outer one's name.
class CallName {
public:
    explicit CallName(const char *name);
    ~CallName();
    CallName(const CallName &) = delete;
    CallName &operator=(const CallName &) = delete;

private:
    const char *outer_;
};

// While one lives, this thread's messages are dropped: the store report
// tells in its fields what its reads found.
class QuietMessages {
public:
    QuietMessages();
    ~QuietMessages();
    QuietMessages(const QuietMessages &) = delete;
    QuietMessages &operator=(const QuietMessages &) = delete;
};

// Where this copy of the helpers sends its messages (NvKeep_SetMessageHandler;
// message_handler.cpp). A program that links the library's code in
// process as well (the tool's image check) sets its copy's too.
void SetMessageHandler(NvKeepMessageHandler function, void *context);

// For the library's load: the program's NvKeep_LoadMessageHandler, when it
// defines one, receives the load's messages; cleared again after the load.
void UseLoadMessageHandler(bool use);

}  // namespace nvkeep

#define NVLOG(...) ::nvkeep::LogMessage(__LINE__, __func__, kLogUnit, __VA_ARGS__)
#define NVLOG_AS(function, ...) ::nvkeep::LogMessage(__LINE__, function, kLogUnit, __VA_ARGS__)
#define NVLOG_PLAIN(...) ::nvkeep::LogPlain(__VA_ARGS__)
#define NVKEEP_CALL() ::nvkeep::CallName nvkeepCallName(__func__)
