// SPDX-License-Identifier: MIT
// Helpers of the flash tests: where blocks, records and raw regions lie in
// the default layout, and how the flash request log is counted.
#pragma once

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"

namespace flashtest {

using namespace nvtest;

constexpr uint32_t kBlock = 131072;
constexpr uint32_t kRawOffset = 16416;
constexpr uint32_t kRawSize = kBlock - kRawOffset;  // 114656
constexpr uint32_t kRawChecksumOffset = 16384;
constexpr uint32_t kFactoryOffset = 65536;

// Erase block number of a partition's first block in the default layout.
inline uint32_t BlockOf(uint32_t partition) {
    return nvsim::FlashImage::DefaultLayout()[partition].offset / kBlock;
}

// The standard image with a pattern in block 0 outside the partition table
// (its first 80 bytes) and the factory area (65536..68639): bytes that a
// commit must carry over, told apart from erased ones.
inline nvsim::FlashImage PatternedBlock0Image() {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    std::vector<uint8_t> &bytes = image.bytes();
    for (uint32_t at = 80; at < kBlock; ++at) {
        if (at >= kFactoryOffset && at < kFactoryOffset + 97 * 32) continue;
        bytes[at] = static_cast<uint8_t>(at * 7 + 3);
    }
    return image;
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

inline std::string Bytes(const std::vector<uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::vector<uint8_t> Bytes(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The block 0 journal a factory commit leaves on a phone with this image
// when block 0 cannot be erased: the library's own, of the block as it was.
inline std::vector<uint8_t> JournalOf(const nvsim::FlashImage &image) {
    nvsim::Device device(PhoneDescription(image));
    device.flash().faults[0].eraseErrno = EIO;
    device.call({"writecommit 250 99"});
    return Bytes(device.readFile("/KelmoDir/nvdata/block0.journal"));
}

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

}  // namespace flashtest
