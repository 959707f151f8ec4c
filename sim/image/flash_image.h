// SPDX-License-Identifier: MIT
// Builds flash images for the simulated device from a description. Where
// the bytes go and how records and checksums are made is the library's own
// statement of the format (format.h, item.cpp); the tests check the images
// against an oracle of their own (tests/support.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "format.h"

namespace nvsim {

constexpr uint32_t kBlockSize = nvkeep::format::kEraseBlockSize;

struct PartitionSpan {
    uint32_t offset;
    uint32_t size;
};
using PartitionLayout = std::array<PartitionSpan, nvkeep::format::kPartitionCount>;

// Ways to break an image on purpose: the digest's last byte changed, one
// data byte changed after the digest was taken, the other partition kind.
enum class ImageFault { None, WrongDigest, ChangedData, WrongKind };

struct ImageDescription {
    std::string version;                 // version text (at most 95 characters)
    std::vector<uint8_t> data;           // image data covered by the digest
    uint32_t recordLength = nvkeep::format::kMetadataFixedSize;  // 140..280, multiple of 4 for a sound record
    std::vector<uint8_t> furtherBytes;   // record bytes 140.. (recordLength - 140 of them; zero-filled if short)
    int32_t kind = -1;                   // -1: the right kind for the partition
    int64_t dataLengthOverride = -1;     // >= 0: stored dataLength instead of data.size()
    ImageFault fault = ImageFault::None;
};

// Builders throw std::invalid_argument for a partition, item or size that
// does not fit the layout.
class FlashImage {
public:
    explicit FlashImage(uint32_t blocks = 64);  // every byte 0xFF, no table; layout() is DefaultLayout

    // Partition 0 = block 0 (table and factory area), 1..6 = blocks 1..6,
    // 7 = blocks 8..23, 8 = blocks 24..39, 9 = block 40 to the end (at least
    // 40 blocks). Offsets and sizes in bytes.
    static PartitionLayout DefaultLayout(uint32_t blocks = 64);
    // A realistic phone: table, open factory area (item 292 "0") with
    // identity values (ETHERADD "02:1a:2b:3c:4d:5e"), three identical sound
    // settings blocks (item 100 "0", 101 and 102 "1", every item 100..162
    // valid, root-file-system records "rfs-2.4.1+" from base 115 and
    // "rfs-2.3.9" from base 126) with a valid raw region, three single-block
    // copies "boot-1.0.3" and pair images "app-2.4.1" (7) and "app-2.3.9" (8).
    static FlashImage Standard(uint32_t blocks = 64);

    std::vector<uint8_t> &bytes() { return bytes_; }
    const std::vector<uint8_t> &bytes() const { return bytes_; }
    const PartitionLayout &layout() const { return layout_; }

    void writePartitionTable(const PartitionLayout &layout);

    // One 32-byte item record: text zero-padded, checksum over the 28 bytes.
    static std::array<uint8_t, 32> Record(const std::string &text);
    static uint32_t Checksum(const uint8_t *data, size_t length);  // the library's CalcChecksum

    // Item records in the factory area (items 200..296) or a settings block
    // (partition 4, 5 or 6; items 100..162).
    void setFactoryItem(uint32_t index, const std::string &text);
    void setFactoryRecord(uint32_t index, const std::array<uint8_t, 32> &record);
    void setSettingsItem(uint32_t partition, uint32_t index, const std::string &text);
    void setSettingsRecord(uint32_t partition, uint32_t index, const std::array<uint8_t, 32> &record);
    // Raw region of a settings block (114656 bytes from block byte 16416);
    // the checksum at 16384 is computed unless told otherwise.
    void setRawRegion(uint32_t partition, const std::vector<uint8_t> &data, bool validChecksum = true);
    void eraseBlockOf(uint32_t partition);  // the partition's first block to 0xFF

    void writeSingleImage(uint32_t partition, const ImageDescription &description);  // partitions 1..3
    // Partitions 7, 8: the record then the data as one stream over the good
    // blocks of the partition, passing over the blocks listed as bad.
    void writePairImage(uint32_t partition, const ImageDescription &description, const std::vector<uint32_t> &badBlocks = {});

    // A binary value stored as upper-case hexadecimal text over settings
    // items from base on, 27 characters per item, the run jumping by eleven
    // items after the eleventh chunk (how the root-file-system records are kept).
    void setSettingsValue(uint32_t partition, uint32_t base, const std::vector<uint8_t> &value);

    // The whole record of an image (description.recordLength bytes, at least the
    // 140 of the fixed part) for the given data, kind and version.
    static std::vector<uint8_t> MetadataRecord(const ImageDescription &description, uint32_t kind);
    static std::array<uint8_t, 32> Sha256(const uint8_t *data, size_t length);

    uint32_t partitionOffset(uint32_t partition) const { return layout_[partition].offset; }

private:
    std::vector<uint8_t> bytes_;
    PartitionLayout layout_{};
};

}  // namespace nvsim
