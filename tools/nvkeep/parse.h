// SPDX-License-Identifier: MIT
// Strict parsing of numbers and hexadecimal bytes from the command line and
// standard input: anything that is not exactly what is asked for is refused.
// And the reading of input files, bounded, and their splitting into lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nvkeep_tool {

// Decimal, or hexadecimal with 0x; no sign, no blanks, must fit 32 bits.
std::optional<uint32_t> ParseNumber(const std::string &text);

// Pairs of hex digits (either case). With allowBlanks, white space between
// the digits (as in a hex dump) is skipped.
std::optional<std::vector<uint8_t>> ParseHex(const std::string &text, bool allowBlanks = false);

// The bytes of path ("-": standard input), appended to bytes. Stops once
// more than limit are read, so bytes->size() > limit means too long; false
// (errno set) when the file cannot be opened or read.
bool ReadFile(const std::string &path, std::vector<uint8_t> *bytes, size_t limit);

// The lines of text without their '\n'; a last line without one counts too.
std::vector<std::string> SplitLines(const std::string &text);

// Lower-case hex of the bytes, no separators.
std::string ToHex(const uint8_t *bytes, size_t length);

}  // namespace nvkeep_tool
