// SPDX-License-Identifier: MIT
// Item texts are bytes without a character set. These are the two ways the
// tool prints them so that every item stays on its own line.
#pragma once

#include <string>

namespace nvkeep_tool {

// For people and line-oriented scripts: a backslash as \\, control bytes
// and DEL as \xHH; everything else as it is.
std::string Printable(const std::string &text);

// For a POSIX shell: the text in single quotes, each ' as '\''. Any byte
// but NUL (which no item holds) survives `. FILE` or eval unchanged.
std::string ShellQuote(const std::string &text);

// Whether text can be a shell variable name (letters, digits, _; not
// starting with a digit).
bool ShellName(const std::string &text);

}  // namespace nvkeep_tool
