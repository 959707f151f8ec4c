// SPDX-License-Identifier: MIT
// The nvkeep tool's numbers, from its command line: decimal or 0x hex that
// fits 32 bits, nothing else.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "parse.h"

using nvfuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::optional<uint32_t> number = nvkeep_tool::ParseNumber(text);
    if (!number) return 0;
    Require(!text.empty() && text.find_first_of(" \t\n+-") == std::string::npos, "no blanks or signs");
    Require(nvkeep_tool::ParseNumber(std::to_string(*number)) == number, "its decimal form gives it back");
    return 0;
}
