// SPDX-License-Identifier: MIT
// The one logging helper family of the library: every text it prints goes
// to standard output through these, one message per call.
//  - NVLOG: the item store's messages, after the prefix
//    "libnvkeep (line L of FUNCTION in FILE): ". Each source file that uses
//    it defines `kLogUnit`, the file name the prefix carries ("item",
//    "cache", "nvdata", "ubootenv" or "nvkeep").
//  - NVLOG_AS: the same for a helper that reports on behalf of its caller,
//    whose name the prefix then carries.
//  - NVLOG_PLAIN: the plain lines of the flash layer, the flash tiers and
//    the software identity calls, without a prefix; the text brings its own
//    line end.
#pragma once

namespace nvkeep {

void LogMessage(int line, const char *function, const char *unit, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void LogPlain(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace nvkeep

#define NVLOG(...) ::nvkeep::LogMessage(__LINE__, __func__, kLogUnit, __VA_ARGS__)
#define NVLOG_AS(function, ...) ::nvkeep::LogMessage(__LINE__, function, kLogUnit, __VA_ARGS__)
#define NVLOG_PLAIN(...) ::nvkeep::LogPlain(__VA_ARGS__)
