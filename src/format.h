// SPDX-License-Identifier: MIT
// The storage format, stated once: how the bytes on the flash and in the
// nvdata file are laid out and by which rules they are accepted. The
// library, the nvkeep tool, the simulated phone's image builder and the
// fuzz targets all take their offsets, lengths, partition roles and rules
// from here. Only the tests keep a statement of their own
// (tests/support.h), so that a fault here cannot hide from them.
//
// Every multi-byte number on the media is little-endian; so are all the
// targets the library is built for, and records are copied as they stand.
//
// The item record and its checksum are the library's own type and routine
// (namespace nvkeep); everything else is in nvkeep::format, so that a
// file's own constants never meet these names by accident.
#pragma once

#include <cstdint>
#include <cstring>

#include "nvkeep.h"

namespace nvkeep {
namespace format {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the media are little-endian, and so is every target");

// ---- Geometry ----

// Erase block of the flash (128 KiB). The MTD layer takes the size from the
// device; the partition layer and the tiers work in steps of this one.
constexpr uint32_t kEraseBlockSize = 131072;
// The NAND's page, the unit it programs. The library writes whole blocks and
// never depends on it; the simulated flash and the test VMs use it.
constexpr uint32_t kPageSize = 2048;

inline uint32_t LoadLe32(const uint8_t *bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

inline void StoreLe32(uint8_t *bytes, uint32_t value) { std::memcpy(bytes, &value, sizeof value); }

// ---- Item record ----

// Item table: indexes 0 .. kItemCount - 1, texts of at most kItemTextMax
// characters in records of kItemRecordSize bytes.
constexpr uint32_t kItemCount = NVKEEP_ITEM_COUNT;       // 297
constexpr uint32_t kItemTextMax = NVKEEP_ITEM_TEXT_MAX;  // 27
constexpr uint32_t kItemTextSize = kItemTextMax + 1;     // text field, NUL included
constexpr uint32_t kItemRecordSize = 32;

// Persistent ranges, half-open; the items between them live only in the
// shared region.
constexpr uint32_t kNvdataFirst = 0, kNvdataLast = 26;
constexpr uint32_t kSettingsFirst = 100, kSettingsLast = 163;
constexpr uint32_t kFactoryFirst = 200, kFactoryLast = kItemCount;  // 297

// Byte count of the records first .. last-1; 0 for an empty or reversed
// range, or one that reaches beyond the item table.
constexpr uint32_t RangeBytes(uint32_t first, uint32_t last) {
    return last <= first || last > kItemCount ? 0 : (last - first) * kItemRecordSize;
}

}  // namespace format

// The same 32 bytes in the shared region and in every medium: the text,
// zero-padded after its NUL, then the checksum over all 28 text bytes.
struct ItemRecord {
    char text[format::kItemTextSize];
    uint32_t checksum;
};
static_assert(sizeof(ItemRecord) == format::kItemRecordSize, "an item record is 32 bytes in every tier");

// CRC-32 (reflected 0xEDB88320), register starts at all ones, no final
// complement: of item records and of the raw region. Defined in item.cpp,
// which the tool and the image builder link too (target nvkeep_format).
uint32_t CalcChecksum(const void *data, uint32_t length);

// A record is valid when its checksum matches its 28 text bytes; there is
// no other mark. Defined in item.cpp.
bool IsRecordValid(const ItemRecord &record);

namespace format {

// The same for count records one after another, as a medium holds them.
inline bool RecordsValid(const uint8_t *records, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        ItemRecord record;
        std::memcpy(&record, records + size_t{i} * kItemRecordSize, sizeof record);
        if (!IsRecordValid(record)) return false;
    }
    return true;
}

// ---- Partitions ----

// The table at flash offset 0, the start of erase block 0:
// NVKEEP_PARTITION_COUNT entries of offset and size (PartitionEntry), with
// no header, checksum or version.
constexpr uint32_t kPartitionTableOffset = 0;
constexpr uint32_t kPartitionCount = NVKEEP_PARTITION_COUNT;
constexpr uint32_t kPartitionTableSize = kPartitionCount * sizeof(PartitionEntry);  // 80
static_assert(sizeof(PartitionEntry) == 8, "an entry is two words");

// What a partition is for.
enum class PartitionRole : uint8_t {
    kFactory,       // 0: its first block holds the table and the factory area
    kImageCopy,     // 1..3: a single-block image, its metadata record at the block's end
    kSettingsCopy,  // 4..6: a settings block (item records and raw region)
    kPairImage,     // 7, 8: a run of blocks, the metadata record at the start
    kPairEnd,       // 9: only its offset is used, where partition 8 ends
    kNone,          // beyond the table
};

constexpr PartitionRole RoleOf(uint32_t partition) {
    return partition == 0   ? PartitionRole::kFactory
           : partition <= 3 ? PartitionRole::kImageCopy
           : partition <= 6 ? PartitionRole::kSettingsCopy
           : partition <= 8 ? PartitionRole::kPairImage
           : partition == 9 ? PartitionRole::kPairEnd
                            : PartitionRole::kNone;
}

// The first partition of a role: a partition's place among its role's is
// partition - FirstPartitionOf(RoleOf(partition)).
constexpr uint32_t FirstPartitionOf(PartitionRole role) {
    return role == PartitionRole::kFactory        ? 0
           : role == PartitionRole::kImageCopy    ? 1
           : role == PartitionRole::kSettingsCopy ? 4
           : role == PartitionRole::kPairImage    ? 7
           : role == PartitionRole::kPairEnd      ? 9
                                                  : kPartitionCount;
}

// Requests reach partitions 0..8; 0..6 are one erase block each, 7 and 8
// run from their offset up to the next entry's.
constexpr uint32_t kAccessedPartitions = 9;
constexpr bool IsSingleBlock(uint32_t partition) { return partition < FirstPartitionOf(PartitionRole::kPairImage); }

constexpr uint32_t kFactoryPartition = 0;
constexpr uint32_t kSettingsPartitions[] = {4, 5, 6};

// ---- Factory area (partition 0) ----

// The records of items 200..296 from this byte of the block on; the area
// may grow to the block's end. The rest of the block is carried over.
constexpr uint32_t kFactoryAreaOffset = 65536;
constexpr uint32_t kFactoryAreaMaxSize = kEraseBlockSize - kFactoryAreaOffset;
static_assert(kFactoryAreaOffset + RangeBytes(0, kItemCount) <= kEraseBlockSize, "the area holds the whole table");

constexpr uint32_t FactoryRecordOffset(uint32_t item) {
    return kFactoryAreaOffset + (item - kFactoryFirst) * kItemRecordSize;
}

// Production mode: the flash copy of item 292 (NVKEEP_OPERATIONAL_MODE)
// decides, never the cache's. The area is open only while that record is
// valid and its text begins with '0'.
constexpr uint32_t kOperationalModeItem = 292;
inline bool FactoryAreaOpenBy(const ItemRecord &mode) { return IsRecordValid(mode) && mode.text[0] == '0'; }

// The same, for the block as partition 0 reads.
inline bool FactoryAreaOpenIn(const uint8_t *block) {
    ItemRecord mode;
    std::memcpy(&mode, block + FactoryRecordOffset(kOperationalModeItem), sizeof mode);
    return FactoryAreaOpenBy(mode);
}

// ---- Settings copy (partitions 4..6) ----

// One erase block: the records of items 100..162 from byte 0, the raw
// region's checksum, the raw region to the block's end. Bytes between them
// are carried over.
constexpr uint32_t kSettingsBlockSize = kEraseBlockSize;
constexpr uint32_t kRawChecksumOffset = 16384;
constexpr uint32_t kRawDataOffset = 16416;
constexpr uint32_t kRawDataSize = kSettingsBlockSize - kRawDataOffset;  // 114656
static_assert(kRawDataSize == NVKEEP_RAW_REGION_SIZE, "the region is what the header says");
static_assert(RangeBytes(0, kItemCount) <= kRawChecksumOffset, "the records lie before the raw region");

constexpr uint32_t SettingsRecordOffset(uint32_t item) { return (item - kSettingsFirst) * kItemRecordSize; }

// A settings copy reads only when its first 14 records (items 100..113) are
// valid; the others and the raw region play no part in that test.
constexpr uint32_t kSettingsCheckedRecords = 14;

// The raw region is intact when its stored checksum matches its data.
inline bool RawRegionIntact(const uint8_t *block) {
    return LoadLe32(block + kRawChecksumOffset) == CalcChecksum(block + kRawDataOffset, kRawDataSize);
}

// Which of the three copies a load takes, among those that are whole (every
// record of 100..162 valid, the raw region intact). A copy whose erase or
// program failed for good keeps its old image whole while the other two take
// each new one, so the first whole copy is not enough: a load takes the first
// whole copy that another whole copy agrees with, and the first whole copy
// only when no two agree. On a sound device, and after any power cut of a
// commit, that is the first whole copy. Copies agree when their records and
// raw regions are the same (the bytes between carry no checksum).
constexpr uint32_t kSettingsCopies = sizeof kSettingsPartitions / sizeof kSettingsPartitions[0];
inline bool SettingsCopiesAgree(const uint8_t *a, const uint8_t *b) {
    return std::memcmp(a, b, RangeBytes(kSettingsFirst, kSettingsLast)) == 0 &&
           std::memcmp(a + kRawChecksumOffset, b + kRawChecksumOffset, kSettingsBlockSize - kRawChecksumOffset) == 0;
}
// whole[i]: the image of copy i (position in kSettingsPartitions) when it is
// whole, else nullptr. The position a load takes, or -1 when none is whole;
// disagree (when given) tells whether two whole copies differ.
inline int SettingsCopyTaken(const uint8_t *const whole[kSettingsCopies], bool *disagree = nullptr) {
    int first = -1, agreed = -1;
    bool differ = false;
    for (uint32_t i = 0; i < kSettingsCopies; ++i) {
        if (whole[i] == nullptr) continue;
        if (first < 0) first = static_cast<int>(i);
        for (uint32_t j = 0; j < i; ++j) {
            if (whole[j] == nullptr) continue;
            const bool same = SettingsCopiesAgree(whole[j], whole[i]);
            differ = differ || !same;
            if (same && (agreed < 0 || static_cast<int>(j) < agreed)) agreed = static_cast<int>(j);
        }
    }
    if (disagree != nullptr) *disagree = differ;
    return agreed >= 0 ? agreed : first;
}

// ---- Binary values over items ----

// A byte string kept as upper-case hexadecimal text, kItemTextMax characters
// an item: chunks 0..10 in items base..base+10, chunk 11 on from base+22 on.
constexpr uint32_t kValueFirstRunChunks = 11;
constexpr uint32_t ValueChunkItem(uint32_t base, uint32_t chunk) {
    return base + chunk + (chunk >= kValueFirstRunChunks ? kValueFirstRunChunks : 0);
}

// The root file systems' metadata records, stored as such values.
constexpr uint32_t kFirstRootFsBase = 115;   // NVKEEP_RFS_METADATA_1
constexpr uint32_t kSecondRootFsBase = 126;  // NVKEEP_RFS_METADATA_2

// ---- Image metadata record (partitions 1..3, 7, 8; root file systems) ----

// recordLength bytes, 140..280 in steps of 4: a fixed part of 140 bytes of
// little-endian words and text, then further bytes nobody interprets.
constexpr uint32_t kMetadataFixedSize = 140;
constexpr uint32_t kMetadataMaxSize = 280;
constexpr uint32_t kRecordLengthOffset = 0;
constexpr uint32_t kDataLengthOffset = 4;
constexpr uint32_t kImageKindOffset = 8;
constexpr uint32_t kVersionTextOffset = 12;
constexpr uint32_t kVersionTextSize = 96;
constexpr uint32_t kDigestOffset = 108;  // SHA-256 of the dataLength data bytes
constexpr uint32_t kDigestSize = 32;

constexpr uint32_t kImageKindSingle = 0;  // partitions 1..3
constexpr uint32_t kImageKindPair = 1;    // partitions 7, 8

// Single-block copies keep the record's first 140 bytes at the end of the
// block and its further bytes in the 140 bytes before them; their data
// begins at byte 0 and ends before the further bytes.
constexpr uint32_t kSingleRecordOffset = kEraseBlockSize - kMetadataFixedSize;         // 130932
constexpr uint32_t kSingleFurtherOffset = kSingleRecordOffset - kMetadataFixedSize;  // 130792
constexpr uint32_t kSingleDataMax = kSingleFurtherOffset;

// The metadata reader reads this much of a pair image: an image that
// verifies within it is one whose record can be asked for.
constexpr uint32_t kPairReadSize = 1048576;

// 140..280 and a multiple of 4 (the unsigned difference catches values below 140).
inline bool RecordLengthOk(uint32_t recordLength) {
    return recordLength - kMetadataFixedSize <= kMetadataMaxSize - kMetadataFixedSize && recordLength % 4 == 0;
}

// The record rules in their order: length, kind, extent. The data begins
// at the record's end in the pair, at byte 0 of the block in the copies;
// either way it must lie within the bytes read, so the digest never reads
// beyond them. The callers make sure that the record's fixed part lies
// within them. The digest rule is VerifyDigest (flash/digest.h).
inline bool RecordAccepted(const uint8_t *record, uint32_t kind, bool dataAfterRecord, uint32_t bytesRead) {
    const uint32_t recordLength = LoadLe32(record + kRecordLengthOffset);
    if (!RecordLengthOk(recordLength)) return false;
    if (LoadLe32(record + kImageKindOffset) != kind) return false;
    const uint64_t dataStart = dataAfterRecord ? recordLength : 0;
    return dataStart + LoadLe32(record + kDataLengthOffset) <= bytesRead;
}

}  // namespace format
}  // namespace nvkeep
