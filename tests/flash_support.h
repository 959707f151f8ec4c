// Helpers shared by the flash tests: a phone built from a flash image, the
// blocks and records of that flash as the tests see them, and the probe's
// output cut down to what a case is about.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device.h"
#include "flash_image.h"

namespace flashtest {

constexpr uint32_t kBlock = 131072;
constexpr uint32_t kRawOffset = 16416;
constexpr uint32_t kRawSize = kBlock - kRawOffset;  // 114656
constexpr uint32_t kRawChecksumOffset = 16384;
constexpr uint32_t kFactoryOffset = 65536;
constexpr const char *kBegin = "echo begin";

// Erase block number of a partition's first block in the default layout.
inline uint32_t BlockOf(uint32_t partition) {
    return nvsim::FlashImage::DefaultLayout()[partition].offset / kBlock;
}

inline nvsim::DeviceSpec PhoneSpec(const nvsim::FlashImage &image, const std::vector<uint32_t> &badBlocks = {},
                                   const std::string &name = "kelmo_nand\n") {
    nvsim::DeviceSpec spec;
    nvsim::FlashSpec flash;
    flash.image = image.bytes();
    flash.badBlocks = badBlocks;
    flash.name = name;
    spec.flash = flash;
    return spec;
}

// Line numbers of the log prefix change with every edit of the library.
inline std::string Masked(std::string text) {
    const std::string prefix = "libnvkeep (line ";
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        const size_t digits = at + prefix.size();
        size_t end = digits;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end > digits) text.replace(digits, end - digits, "N");
    }
    return text;
}

// A result line whose data is empty reads the same with or without the
// blank after the result code.
inline std::string WithoutEmptyData(std::string text) {
    for (size_t at = text.find(" \n"); at != std::string::npos; at = text.find(" \n", at)) {
        const size_t lineStart = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
        const bool resultLine = text.compare(lineStart, 2, "= ") == 0;
        const size_t arrow = text.rfind(" -> ", at);
        bool codeOnly = resultLine && arrow != std::string::npos && arrow >= lineStart;
        for (size_t i = arrow + 4; codeOnly && i < at; ++i) {
            codeOnly = (text[i] >= '0' && text[i] <= '9') || (text[i] == '-' && i == arrow + 4);
        }
        if (codeOnly) {
            text.erase(at, 1);
        } else {
            ++at;
        }
    }
    return text;
}

// The output after the "echo begin" marker: what the commands printed,
// without what loading the library printed.
inline std::string AfterBegin(const std::string &out) {
    const std::string marker = "= echo begin -> 0\n";
    const size_t at = out.find(marker);
    if (at == std::string::npos) return "<no marker in: " + out + ">";
    return WithoutEmptyData(Masked(out.substr(at + marker.size())));
}

// Runs the commands after the marker and returns what they printed.
inline std::string Calls(nvsim::Device &device, std::vector<std::string> commands) {
    commands.insert(commands.begin(), kBegin);
    return AfterBegin(device.call(commands).out);
}

inline std::string Result(const std::string &command, int result, const std::string &data = "") {
    return "= " + command + " -> " + std::to_string(result) + (data.empty() ? "" : " " + data) + "\n";
}

inline std::vector<uint8_t> BlockBytes(const std::vector<uint8_t> &flash, uint32_t block) {
    const auto begin = flash.begin() + static_cast<std::ptrdiff_t>(size_t{block} * kBlock);
    return std::vector<uint8_t>(begin, begin + kBlock);
}

inline std::vector<uint8_t> SettingsBlock(const std::vector<uint8_t> &flash, uint32_t partition) {
    return BlockBytes(flash, BlockOf(partition));
}

inline std::array<uint8_t, 32> SettingsRecord(const std::vector<uint8_t> &flash, uint32_t partition, uint32_t item) {
    std::array<uint8_t, 32> record{};
    std::memcpy(record.data(), flash.data() + size_t{BlockOf(partition)} * kBlock + (item - 100) * 32, 32);
    return record;
}

inline std::array<uint8_t, 32> FactoryRecord(const std::vector<uint8_t> &flash, uint32_t item) {
    std::array<uint8_t, 32> record{};
    std::memcpy(record.data(), flash.data() + size_t{BlockOf(0)} * kBlock + kFactoryOffset + (item - 200) * 32, 32);
    return record;
}

inline std::vector<uint8_t> RawRegion(const std::vector<uint8_t> &flash, uint32_t partition) {
    const auto begin = flash.begin() + static_cast<std::ptrdiff_t>(size_t{BlockOf(partition)} * kBlock + kRawOffset);
    return std::vector<uint8_t>(begin, begin + kRawSize);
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

inline std::string Bytes(const std::vector<uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::vector<uint8_t> Bytes(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Number of lines of the flash request log that begin with prefix.
inline size_t CountLog(const std::vector<std::string> &log, const std::string &prefix) {
    size_t count = 0;
    for (const std::string &line : log) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
}

// Reads of a block through the library start at its first byte; the
// kernel may split them, so count the requests that begin a block.
inline size_t BlockReads(const std::vector<std::string> &log, uint32_t block) {
    return CountLog(log, "read " + std::to_string(size_t{block} * kBlock) + " ");
}

inline std::vector<uint8_t> Pattern(size_t length, uint32_t seed) {
    std::vector<uint8_t> data(length);
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t &byte : data) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 23);
    }
    return data;
}

}  // namespace flashtest
