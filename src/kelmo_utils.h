// SPDX-License-Identifier: MIT
// The maker's utility library (libkelmo_utils.so) provides the command
// runner; this is the one call the library uses from it.
#pragma once

extern "C" int exec_command(const char *format, ...) __attribute__((format(printf, 1, 2)));
