// SPDX-License-Identifier: MIT
// Helpers every library test uses: a phone built from a flash image, the
// probe's output after a marker with the log prefix's line numbers masked,
// the result lines and messages a case expects, and byte strings as hex.
// (No std::regex: GCC 12 warns inside it under the sanitizers.)
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "device.h"
#include "flash_image.h"
#include "root.h"

namespace nvtest {

// The first command of every call: the output before its result line is
// what loading the library printed.
constexpr const char *kBegin = "echo begin";

inline nvsim::DeviceDescription PhoneDescription(const nvsim::FlashImage &image = nvsim::FlashImage::Standard(),
                                   const std::vector<uint32_t> &badBlocks = {},
                                   const std::string &name = nvsim::FlashDescription{}.name) {
    nvsim::DeviceDescription description;
    nvsim::FlashDescription flash;
    flash.image = image.bytes();
    flash.badBlocks = badBlocks;
    flash.name = name;
    description.flash = flash;
    return description;
}

// Line numbers of the log prefix change with every edit of the library:
// "libnvkeep (line 42 of" reads "libnvkeep (line N of".
inline std::string Masked(const std::string &text) {
    const std::string head = "libnvkeep (line ";
    std::string masked;
    size_t from = 0;
    for (size_t at; (at = text.find(head, from)) != std::string::npos;) {
        const size_t digits = at + head.size();
        size_t end = digits;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        masked.append(text, from, digits - from);
        if (end > digits && text.compare(end, 4, " of ") == 0) {
            masked += "N";
        } else {
            masked.append(text, digits, end - digits);
        }
        from = end;
    }
    return masked + text.substr(from);
}

// One library message as it appears in masked output.
inline std::string Log(const std::string &function, const std::string &unit, const std::string &text) {
    return "libnvkeep (line N of " + function + " in " + unit + "): " + text;
}

// The masked output after the kBegin marker.
inline std::string AfterBegin(const std::string &out) {
    const std::string marker = "= echo begin -> 0\n";
    const size_t at = out.find(marker);
    return at == std::string::npos ? "<no marker in: " + out + ">" : Masked(out.substr(at + marker.size()));
}

// Runs the commands after the marker and returns what they printed. The
// probe must end normally and quietly (a sanitizer report ends it otherwise).
inline std::string Calls(nvsim::Device &device, std::vector<std::string> commands,
                         const nvsim::RunOptions &options = {}) {
    commands.insert(commands.begin(), kBegin);
    nvsim::RunResult result = device.call(commands, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return AfterBegin(result.out);
}

// The probe's result line of one command, without and with data (which
// may be empty: the line then ends in a blank).
inline std::string Result(const std::string &command, int result) {
    return "= " + command + " -> " + std::to_string(result) + "\n";
}
inline std::string Result(const std::string &command, int result, const std::string &data) {
    return "= " + command + " -> " + std::to_string(result) + " " + data + "\n";
}

// What a load on a phone without a flash prints for the flash tiers, which
// it reads whatever the tiers before them gave.
inline std::string NoFlashAtLoad() {
    std::string text;
    for (int partition : {4, 5, 6, 0}) {
        text += "failed to open device /sys/class/mtd/mtd0/name, error no. 2: No such file or directory\n"
                "Cannot init MTD.\nFlash_Partition_Read on partition " +
                std::to_string(partition) + " returns -1\n";
    }
    return text;
}

// How often what appears in text.
inline size_t Occurrences(const std::string &text, const std::string &what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

inline std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

// The lines of an output, each with its newline (a last line without one
// as it stands).
inline std::vector<std::string> Lines(const std::string &out) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < out.size();) {
        const size_t end = out.find('\n', at);
        const size_t next = end == std::string::npos ? out.size() : end + 1;
        lines.push_back(out.substr(at, next - at));
        at = next;
    }
    return lines;
}

// A test name made of a case's text: letters and digits kept, every other
// character an underscore (gtest allows nothing else).
inline std::string TestName(const std::string &text) {
    std::string name = text;
    for (char &c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

// Octal, as modes and umasks are written: 022 reads "0022".
inline std::string Octal(unsigned value) {
    char text[16];
    snprintf(text, sizeof text, "%04o", value);
    return text;
}

inline std::string Hex(const uint8_t *bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}
inline std::string Hex(const std::vector<uint8_t> &bytes) { return Hex(bytes.data(), bytes.size()); }

// Reproducible bytes that differ from seed to seed.
inline std::vector<uint8_t> Pattern(size_t length, uint32_t seed) {
    std::vector<uint8_t> data(length);
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t &byte : data) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 23);
    }
    return data;
}

// The tests' own statement of the checksum and the item record, written
// out bit by bit: the library, the tool and the image builder share
// format.h and item.cpp, and a test must not trust the code it tests.
//
// CRC-32 of the reflected polynomial 0xEDB88320, register starting at all
// ones, no final complement.
inline uint32_t Checksum(const uint8_t *bytes, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

// A 32-byte item record: the text zero-padded to 28 bytes, then the
// little-endian checksum of those bytes.
inline std::array<uint8_t, 32> RecordBytes(const std::string &text) {
    std::array<uint8_t, 32> record{};
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(text.size(), 28)), record.begin());
    const uint32_t crc = Checksum(record.data(), 28);
    for (int i = 0; i < 4; ++i) record[28 + i] = static_cast<uint8_t>((crc >> (8 * i)) & 0xFFu);
    return record;
}

inline std::string Record(const std::string &text) {
    const std::array<uint8_t, 32> record = RecordBytes(text);
    return std::string(record.begin(), record.end());
}

// An nvdata file of 26 records holding the given texts (missing ones "").
inline std::string NvdataFile(const std::vector<std::string> &texts) {
    std::string file;
    for (size_t i = 0; i < 26; ++i) file += Record(i < texts.size() ? texts[i] : "");
    return file;
}

}  // namespace nvtest
