// The one logging helper of the item store: every message goes to standard
// output, after the prefix "libnvkeep (line L of FUNCTION in FILE): ".
// Each source file that logs defines `kLogUnit`, the file name the prefix
// carries ("item", "cache", "nvdata", "ubootenv" or "nvkeep").
#pragma once

namespace nvkeep {

void LogMessage(int line, const char *function, const char *unit, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace nvkeep

#define NVLOG(...) ::nvkeep::LogMessage(__LINE__, __func__, kLogUnit, __VA_ARGS__)
