// SPDX-License-Identifier: MIT
// The nvkeep tool's hex bytes, from its command line or standard input.
// Input: one byte choosing whether blanks are allowed, then the text.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "parse.h"

using nvfuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return -1;
    const bool allowBlanks = data[0] & 1;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::optional<std::vector<uint8_t>> bytes = nvkeep_tool::ParseHex(text, allowBlanks);
    if (!bytes) return 0;
    Require(bytes->size() * 2 <= text.size(), "two digits a byte");
    const std::string hex = nvkeep_tool::ToHex(bytes->data(), bytes->size());
    Require(nvkeep_tool::ParseHex(hex) == bytes, "its hex gives it back");
    return 0;
}
