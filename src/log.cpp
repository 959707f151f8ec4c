// SPDX-License-Identifier: MIT
// The logging helpers: one message per call on standard output, with or
// without the prefix that names the source line, the function and the file.
#include "log.h"

#include <cstdarg>
#include <cstdio>

namespace nvkeep {

void LogMessage(int line, const char *function, const char *unit, const char *format, ...) {
    // Hold the stream so that threads of one process never interleave a message.
    flockfile(stdout);
    printf("libnvkeep (line %d of %s in %s): ", line, function, unit);
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    funlockfile(stdout);
}

void LogPlain(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

}  // namespace nvkeep
