// SPDX-License-Identifier: MIT
// Flash images for the simulated device: partition table, item records,
// settings blocks with their raw region, and images with metadata records.
#include "flash_image.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <utility>

#include "active_pair.h"

namespace nvsim {
namespace {

namespace format = nvkeep::format;

void PutLe32(uint8_t *at, uint32_t value) { format::StoreLe32(at, value); }

// The argument checks of the image builder go through here, so a bad request from a caller
// surfaces as std::invalid_argument with the given text.
void Require(bool condition, const char *what) {
    if (!condition) throw std::invalid_argument(what);
}

// The C++ standard fixes the output sequence of std::mt19937, so a seed gives the same bytes on
// every platform and images stay reproducible. Each byte is the top 8 bits of one 32-bit output;
// changing the shift or the generator changes every image built from it.
std::vector<uint8_t> PseudoRandom(size_t length, uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> data(length);
    for (uint8_t &byte : data) byte = static_cast<uint8_t>(generator() >> 24);
    return data;
}

ImageDescription ImageOf(const std::string &version, std::vector<uint8_t> data) {
    ImageDescription description;
    description.version = version;
    description.data = std::move(data);
    return description;
}

std::vector<uint8_t> Text(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

}  // namespace

uint32_t FlashImage::Checksum(const uint8_t *data, size_t length) {
    // Must come before the cast below, which would silently drop the upper bits of a longer
    // length.
    Require(length <= UINT32_MAX, "checksum over more than 4 GiB");
    return nvkeep::CalcChecksum(data, static_cast<uint32_t>(length));
}

std::array<uint8_t, 32> FlashImage::Sha256(const uint8_t *data, size_t length) {
    std::array<uint8_t, 32> digest{};
    unsigned int digestLength = 0;
    if (EVP_Digest(data, length, digest.data(), &digestLength, EVP_sha256(), nullptr) != 1 || digestLength != 32)
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

// Builds one item record: the text, zero padding, then the checksum. The checksum runs over the
// whole text field, padding included, so the value-initialisation of the record is part of the
// result; stray bytes after the text would change it. An empty text is valid and gives a record of
// zeros with a matching checksum.
std::array<uint8_t, 32> FlashImage::Record(const std::string &text) {
    Require(text.size() <= format::kItemTextMax, "item text longer than 27 characters");
    nvkeep::ItemRecord stored{};
    std::memcpy(stored.text, text.data(), text.size());
    stored.checksum = nvkeep::CalcChecksum(stored.text, format::kItemTextSize);
    std::array<uint8_t, 32> record{};
    static_assert(sizeof record == sizeof stored, "a record is 32 bytes");
    std::memcpy(record.data(), &stored, sizeof stored);
    return record;
}

// Starts as a fully erased flash, all 0xFF. The default layout is known to the object from here
// on, but the bytes hold no partition table until writePartitionTable is called.
FlashImage::FlashImage(uint32_t blocks) : bytes_(size_t{blocks} * kBlockSize, 0xFF), layout_(DefaultLayout(blocks)) {}

// Offsets and sizes are in bytes. Partitions 7 and 8 take 16 blocks each, 8 to 23 and 24 to 39,
// and partition 9 gets the rest: 984 blocks of a 1024-block flash, or none with exactly 40, which
// is why fewer are refused.
PartitionLayout FlashImage::DefaultLayout(uint32_t blocks) {
    Require(blocks >= 40, "a flash of fewer than 40 blocks has no room for the default layout");
    PartitionLayout layout{};
    for (uint32_t p = 0; p <= 6; ++p) layout[p] = {p * kBlockSize, kBlockSize};  // block 7 stays unused
    layout[7] = {8 * kBlockSize, 16 * kBlockSize};
    layout[8] = {24 * kBlockSize, 16 * kBlockSize};
    layout[9] = {40 * kBlockSize, (blocks - 40) * kBlockSize};
    return layout;
}

// Writes the table at the very start of the flash, 8 bytes per partition: offset, then size, both
// little-endian. The entry of partition 7 thus fills bytes 56 to 63. The layout is also kept in
// layout_, from which writePairImage takes its bounds, so call this before placing content; bytes
// written earlier do not move.
void FlashImage::writePartitionTable(const PartitionLayout &layout) {
    layout_ = layout;
    for (size_t i = 0; i < layout.size(); ++i) {
        PutLe32(bytes_.data() + 8 * i, layout[i].offset);
        PutLe32(bytes_.data() + 8 * i + 4, layout[i].size);
    }
}

void FlashImage::setFactoryRecord(uint32_t index, const std::array<uint8_t, 32> &record) {
    Require(index >= format::kFactoryFirst && index - format::kFactoryFirst < format::kFactoryAreaMaxSize / format::kItemRecordSize,
            "factory item out of range");
    size_t at = size_t{partitionOffset(format::kFactoryPartition)} + format::FactoryRecordOffset(index);
    Require(at + 32 <= bytes_.size(), "factory area beyond the flash");
    std::copy(record.begin(), record.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
}

void FlashImage::setFactoryItem(uint32_t index, const std::string &text) { setFactoryRecord(index, Record(text)); }

void FlashImage::setSettingsRecord(uint32_t partition, uint32_t index, const std::array<uint8_t, 32> &record) {
    Require(format::RoleOf(partition) == format::PartitionRole::kSettingsCopy, "settings partition must be 4, 5 or 6");
    Require(index >= format::kSettingsFirst && index - format::kSettingsFirst < format::kRawChecksumOffset / format::kItemRecordSize,
            "settings item out of range");
    size_t at = size_t{partitionOffset(partition)} + format::SettingsRecordOffset(index);
    Require(at + 32 <= bytes_.size(), "settings block beyond the flash");
    std::copy(record.begin(), record.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
}

void FlashImage::setSettingsItem(uint32_t partition, uint32_t index, const std::string &text) {
    setSettingsRecord(partition, index, Record(text));
}

// Stores binary data as upper-case hexadecimal text, high digit first, spread over consecutive
// chunk items. A chunk holds 27 characters, an odd number, so the two digits of a byte can land in
// different items: 20 bytes make 40 digits, stored as 27 and 13. An empty value writes nothing,
// and a shorter value leaves the further items of a longer earlier one in place.
void FlashImage::setSettingsValue(uint32_t partition, uint32_t base, const std::vector<uint8_t> &value) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t byte : value) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    constexpr size_t kChunk = format::kItemTextMax;
    for (uint32_t chunk = 0; chunk * kChunk < text.size(); ++chunk)
        setSettingsItem(partition, format::ValueChunkItem(base, chunk), text.substr(chunk * kChunk, kChunk));
}

void FlashImage::setRawRegion(uint32_t partition, const std::vector<uint8_t> &data, bool validChecksum) {
    Require(format::RoleOf(partition) == format::PartitionRole::kSettingsCopy, "settings partition must be 4, 5 or 6");
    Require(data.size() <= format::kRawDataSize, "raw region data longer than 114656 bytes");
    size_t block = partitionOffset(partition);
    Require(block + kBlockSize <= bytes_.size(), "settings block beyond the flash");
    uint8_t *region = bytes_.data() + block + format::kRawDataOffset;
    std::copy(data.begin(), data.end(), region);
    uint32_t checksum = Checksum(region, format::kRawDataSize);
    PutLe32(bytes_.data() + block + format::kRawChecksumOffset, validChecksum ? checksum : ~checksum);
}

void FlashImage::eraseBlockOf(uint32_t partition) {
    Require(format::RoleOf(partition) != format::PartitionRole::kNone, "partition out of range");
    size_t block = partitionOffset(partition);
    Require(block + kBlockSize <= bytes_.size(), "partition beyond the flash");
    std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(block), kBlockSize, 0xFF);
}

std::vector<uint8_t> FlashImage::MetadataRecord(const ImageDescription &description, uint32_t kind) {
    Require(description.version.size() < format::kVersionTextSize, "version text longer than 95 characters");
    constexpr uint32_t kFurtherMax = format::kMetadataMaxSize - format::kMetadataFixedSize;
    uint32_t furtherCount = description.recordLength > format::kMetadataFixedSize
                                ? std::min(description.recordLength - format::kMetadataFixedSize, kFurtherMax)
                                : 0;
    std::vector<uint8_t> record(format::kMetadataFixedSize + furtherCount, 0);
    uint32_t dataLength = description.dataLengthOverride >= 0 ? static_cast<uint32_t>(description.dataLengthOverride)
                                                       : static_cast<uint32_t>(description.data.size());
    PutLe32(&record[format::kRecordLengthOffset], description.recordLength);
    PutLe32(&record[format::kDataLengthOffset], dataLength);
    PutLe32(&record[format::kImageKindOffset], kind);
    std::memcpy(&record[format::kVersionTextOffset], description.version.data(), description.version.size());
    std::array<uint8_t, 32> digest = Sha256(description.data.data(), description.data.size());
    if (description.fault == ImageFault::WrongDigest) digest[31] ^= 0x01;
    std::copy(digest.begin(), digest.end(), record.begin() + format::kDigestOffset);
    std::copy_n(description.furtherBytes.begin(), std::min<size_t>(description.furtherBytes.size(), furtherCount),
                record.begin() + format::kMetadataFixedSize);
    return record;
}

namespace {

// The data as it lands in the flash: ChangedData alters one byte after the
// digest was taken.
std::vector<uint8_t> StoredData(const ImageDescription &description) {
    std::vector<uint8_t> data = description.data;
    if (description.fault == ImageFault::ChangedData) {
        // Empty data has no middle byte, and the index below would be 0 in an empty vector.
        Require(!data.empty(), "ChangedData needs image data");
        data[data.size() / 2] ^= 0x01;
    }
    return data;
}

// An explicit kind of 0 or more wins even over the WrongKind fault. Without one, WrongKind swaps
// the kinds: a pair image gets the single kind, any other the pair kind.
uint32_t KindFor(const ImageDescription &description, uint32_t rightKind) {
    if (description.kind >= 0) return static_cast<uint32_t>(description.kind);
    if (description.fault != ImageFault::WrongKind) return rightKind;
    return rightKind == format::kImageKindPair ? format::kImageKindSingle : format::kImageKindPair;
}

}  // namespace

void FlashImage::writeSingleImage(uint32_t partition, const ImageDescription &description) {
    Require(format::RoleOf(partition) == format::PartitionRole::kImageCopy, "single-block image partition must be 1, 2 or 3");
    Require(description.data.size() <= format::kSingleDataMax, "single-block image data longer than 130792 bytes");
    eraseBlockOf(partition);
    uint8_t *block = bytes_.data() + partitionOffset(partition);
    std::vector<uint8_t> data = StoredData(description);
    std::copy(data.begin(), data.end(), block);
    std::vector<uint8_t> record = MetadataRecord(description, KindFor(description, format::kImageKindSingle));
    std::copy_n(record.begin(), format::kMetadataFixedSize, block + format::kSingleRecordOffset);
    std::copy(record.begin() + format::kMetadataFixedSize, record.end(), block + format::kSingleFurtherOffset);
}

void FlashImage::writePairImage(uint32_t partition, const ImageDescription &description, const std::vector<uint32_t> &badBlocks) {
    Require(format::RoleOf(partition) == format::PartitionRole::kPairImage, "image pair partition must be 7 or 8");
    std::vector<uint8_t> stream = MetadataRecord(description, KindFor(description, format::kImageKindPair));
    // The data follows the record's stated length (the fixed part at least).
    stream.resize(std::max<size_t>(stream.size(), description.recordLength), 0);
    std::vector<uint8_t> data = StoredData(description);
    stream.insert(stream.end(), data.begin(), data.end());

    uint32_t begin = layout_[partition].offset, end = layout_[partition + 1].offset;
    Require(begin % kBlockSize == 0 && begin <= end && end <= bytes_.size(), "image pair partition out of the flash");
    size_t written = 0;
    for (uint32_t at = begin; at < end; at += kBlockSize) {
        if (std::find(badBlocks.begin(), badBlocks.end(), at / kBlockSize) != badBlocks.end()) continue;
        uint8_t *block = bytes_.data() + at;
        std::fill_n(block, kBlockSize, 0xFF);
        size_t piece = std::min<size_t>(kBlockSize, stream.size() - written);
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(written), piece, block);
        written += piece;
    }
    Require(written == stream.size(), "image does not fit the good blocks of its partition");
}

FlashImage FlashImage::Standard(uint32_t blocks) {
    FlashImage image(blocks);
    image.writePartitionTable(DefaultLayout(blocks));

    // Factory area: an open (not yet in production) phone.
    const char *const identity[] = {"CPU_KM32_600",      "GLASS_NKL43",     "02:1a:2b:3c:4d:5e", "NK24W170042",
                                    "NKB24W17A03",       "CC-UNIT-0042",    "CC-PWB-0017",       "NK-7300",
                                    "V03",               "1.2",             "02:1a:2b:3c:4d:5f", "02:1a:2b:3c:4d:60",
                                    "02:1a:2b:3c:4d:61"};
    for (uint32_t i = 0; i < 13; ++i) image.setFactoryItem(format::kFactoryFirst + i, identity[i]);
    for (uint32_t i = 0; i < 32; ++i) image.setFactoryItem(213 + i, std::to_string(20 + 2 * i));    // LCD contrast
    for (uint32_t i = 0; i < 16; ++i) image.setFactoryItem(245 + i, std::to_string(16 * i + 15));   // backlight
    for (uint32_t i = 0; i < 16; ++i) image.setFactoryItem(261 + i, std::to_string(12 * i + 10));   // backlight 2
    const char *const calibration[] = {"25", "1", "3300", "-12", "-14", "-6", "-8", "-10",
                                       "4",  "2", "3",    "5",   "-3",  "2",  "0"};
    for (uint32_t i = 0; i < 15; ++i) image.setFactoryItem(277 + i, calibration[i]);  // 277..291
    image.setFactoryItem(format::kOperationalModeItem, "0");  // factory settings still writable
    image.setFactoryItem(293, "7");
    image.setFactoryItem(294, "0");
    image.setFactoryItem(295, "1");
    image.setFactoryItem(296, "GLASS_NKL43");

    // Root-file-system records, kept as hexadecimal text in the settings items.
    ImageDescription rfs1 = ImageOf("rfs-2.4.1+", Text("root file system 2.4.1+"));
    ImageDescription rfs2 = ImageOf("rfs-2.3.9", Text("root file system 2.3.9"));
    std::vector<uint8_t> rfsRecord1 = MetadataRecord(rfs1, format::kImageKindPair);
    std::vector<uint8_t> rfsRecord2 = MetadataRecord(rfs2, format::kImageKindPair);

    std::vector<uint8_t> raw = PseudoRandom(format::kRawDataSize, 7);
    for (uint32_t partition : format::kSettingsPartitions) {
        for (uint32_t index = format::kSettingsFirst; index < format::kSettingsLast; ++index)
            image.setSettingsItem(partition, index, "");
        image.setSettingsItem(partition, nvkeep::kActivePairItem, "0");
        image.setSettingsItem(partition, 101, "1");  // pair 0 valid
        image.setSettingsItem(partition, 102, "1");  // pair 1 valid
        image.setSettingsItem(partition, 103, "0");
        image.setSettingsItem(partition, 104, "0");
        image.setSettingsItem(partition, 105, "1");
        image.setSettingsItem(partition, 106, "115200");
        image.setSettingsItem(partition, 107, "1");
        image.setSettingsItem(partition, 108, "0");
        for (uint32_t index = 109; index <= 112; ++index) image.setSettingsItem(partition, index, "0");
        image.setSettingsItem(partition, 113, "0");
        image.setSettingsItem(partition, 114, "0");
        image.setSettingsValue(partition, format::kFirstRootFsBase, rfsRecord1);
        image.setSettingsValue(partition, format::kSecondRootFsBase, rfsRecord2);
        for (uint32_t index = 158; index <= 162; ++index) image.setSettingsItem(partition, index, "0");
        image.setRawRegion(partition, raw);
    }

    const uint32_t firstCopy = format::FirstPartitionOf(format::PartitionRole::kImageCopy);
    for (uint32_t partition = firstCopy; partition < format::FirstPartitionOf(format::PartitionRole::kSettingsCopy); ++partition)
        image.writeSingleImage(partition, ImageOf("boot-1.0.3", PseudoRandom(96 * 1024, 11)));
    const uint32_t firstPair = format::FirstPartitionOf(format::PartitionRole::kPairImage);
    image.writePairImage(firstPair, ImageOf("app-2.4.1", PseudoRandom(300 * 1024, 17)));
    image.writePairImage(firstPair + 1, ImageOf("app-2.3.9", PseudoRandom(260 * 1024, 19)));
    return image;
}

}  // namespace nvsim
