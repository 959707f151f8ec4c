// SPDX-License-Identifier: MIT
// Item texts are bytes without a character set. These are the ways the tool
// writes them so that every item stays on its own line, and reads them back
// (set -s) to the same bytes.
#pragma once

#include <optional>
#include <string>

namespace nvkeep_tool {

// The marker after a value that waits in the cache (get, list).
constexpr const char kNotCommittedMarker[] = " [not committed]";

// For people and line-oriented scripts: a backslash as \\, control bytes
// and DEL as \xHH, a leading ' as \x27 (which Unescape would take for shell
// quoting) and a space that would make the text end in kNotCommittedMarker
// as \x20; everything else as it is.
std::string Printable(const std::string &text);

// The bytes that Printable wrote: \\ and \xHH undone. Nothing when a
// backslash starts neither (the reason in *problem).
std::optional<std::string> Unescape(const std::string &text, std::string *problem);

// For a POSIX shell: the text in single quotes, each ' as '\''. Any byte
// but NUL (which no item holds) survives `. FILE` or eval unchanged.
std::string ShellQuote(const std::string &text);

// The text that ShellQuote quoted, from the start of `quoted` (which may go
// on across lines): the number of bytes it took, or 0 when it is no
// complete quoting; the text in *text.
size_t ShellUnquote(const std::string &quoted, std::string *text);

// Whether text can be a shell variable name (letters, digits, _; not
// starting with a digit).
bool ShellName(const std::string &text);

}  // namespace nvkeep_tool
