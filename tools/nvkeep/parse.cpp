// SPDX-License-Identifier: MIT
#include "parse.h"

#include <cctype>
#include <cstdio>

namespace nvkeep_tool {

namespace {

// Turns text from the command line and input into numbers, bytes and lines, and bytes back into
// hex. ParseNumber and ParseHex share one digit decoder, which gives -1 for anything but a hex
// digit, and they refuse the whole text at the first bad character rather than return a part.
// ReadFile and SplitLines do not judge the content they deliver.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<uint32_t> ParseNumber(const std::string &text) {
    uint32_t base = 10;
    size_t start = 0;
    // A bare "0x" is too short for this branch and is then refused as decimal at its x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        start = 2;
    }
    if (start >= text.size()) return std::nullopt;
    uint64_t value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        int digit = base == 16 ? HexDigit(text[i]) : (std::isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0' : -1);
        if (digit < 0) return std::nullopt;
        value = value * base + static_cast<uint64_t>(digit);
        // Checking after each digit keeps value within 32 bits before the next multiplication, so
        // the 64-bit sum cannot overflow. "4294967296" fails at its last digit, where 429496729 *
        // 10 + 6 is one above the maximum.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

std::optional<std::vector<uint8_t>> ParseHex(const std::string &text, bool allowBlanks) {
    std::vector<uint8_t> bytes;
    // The first digit of an unfinished byte, or -1 between bytes. For "4f", 4 waits here and then
    // 4 * 16 + 15 = 79 is stored.
    int high = -1;
    for (char c : text) {
        if (allowBlanks && std::isspace(static_cast<unsigned char>(c))) {
            if (high >= 0) return std::nullopt;  // a byte's two digits belong together
            continue;
        }
        int digit = HexDigit(c);
        if (digit < 0) return std::nullopt;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;  // odd number of digits
    // An empty text gives an empty vector, not a refusal, so callers that need bytes must check
    // for that.
    return bytes;
}

bool ReadFile(const std::string &path, std::vector<uint8_t> *bytes, size_t limit) {
    FILE *file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!file) return false;
    // The limit is tested between chunks, so bytes can end up to one chunk above it. Bytes already
    // in the vector count too.
    uint8_t chunk[65536];
    size_t got;
    while (bytes->size() <= limit && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes->insert(bytes->end(), chunk, chunk + got);
    // The error state must be read before fclose ends the stream.
    bool ok = !std::ferror(file);
    if (file != stdin) std::fclose(file);
    return ok;
}

std::vector<std::string> SplitLines(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        // Steps over the '\n'. "a\n\nb" gives "a", "" and "b", while "a\n" gives only "a".
        start = end + 1;
    }
    return lines;
}

std::string ToHex(const uint8_t *bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

}  // namespace nvkeep_tool
