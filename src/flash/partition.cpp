// SPDX-License-Identifier: MIT
// Reads and writes of whole partitions: partition 0 and the settings blocks
// 4..6 as one erase block, the single-block image copies 1..3 as one block
// with a metadata record at its end, and the image pair 7, 8 as a stream of
// good blocks. Image reads are accepted only when their record and digest
// are sound, settings reads only when their first item records are. Reads
// follow the table as it stands; a write is refused when its erase would
// reach flash that its entry does not claim.
#include <climits>

#include "block0_journal.h"
#include "digest.h"
#include "format.h"
#include "item.h"
#include "log.h"
#include "mtd.h"
#include "nvkeep.h"
#include "partition.h"
#include "partition_table.h"

namespace nvkeep {
namespace {

constexpr uint32_t kSettingsCheckedBytes = format::kSettingsCheckedRecords * format::kItemRecordSize;  // 448

// The MTD layer counts in int; a length it cannot hold is refused there too.
int AsReadLength(uint32_t len) { return len > INT_MAX ? INT_MAX : static_cast<int>(len); }

int ReadSingleImage(uint32_t offset, uint8_t *buf, uint32_t len) {
    // The record lies at the end of the block: only a whole block holds it.
    if (len < format::kEraseBlockSize) return NVKEEP_ERROR;
    if (ReadBlock(offset, buf, AsReadLength(len)) != NVKEEP_OK) return NVKEEP_ERROR;
    const uint8_t *record = buf + format::kSingleRecordOffset;
    if (!format::RecordAccepted(record, format::kImageKindSingle, false, len)) return NVKEEP_ERROR;
    return VerifyDigest(record, buf);
}

int ReadSettings(uint32_t offset, uint8_t *buf, uint32_t len) {
    if (len < kSettingsCheckedBytes) return NVKEEP_ERROR;
    if (ReadBlock(offset, buf, AsReadLength(len)) != NVKEEP_OK) return NVKEEP_ERROR;
    return format::RecordsValid(buf, format::kSettingsCheckedRecords) ? NVKEEP_OK : NVKEEP_FLASH_BAD_RECORD;
}

// The stream of 7 or 8: its good blocks in order, a block that cannot be
// read passed over. Ends at the start of the next partition.
int ReadPair(uint32_t first, uint32_t end, uint8_t *buf, uint32_t len) {
    uint64_t blockOffset = first;
    uint8_t *destination = buf;
    uint32_t remaining = len;
    for (;; blockOffset += format::kEraseBlockSize) {
        if (blockOffset >= end) return NVKEEP_ERROR;
        const uint32_t step = remaining < format::kEraseBlockSize ? remaining : format::kEraseBlockSize;
        if (ReadBlock(static_cast<uint32_t>(blockOffset), destination, static_cast<int>(step)) != NVKEEP_OK) continue;
        if (remaining <= format::kEraseBlockSize) break;
        destination += format::kEraseBlockSize;
        remaining -= format::kEraseBlockSize;
    }

    // Fewer bytes than a record's fixed part cannot hold one.
    if (len < format::kMetadataFixedSize) return NVKEEP_ERROR;
    if (!format::RecordAccepted(buf, format::kImageKindPair, true, len)) return NVKEEP_ERROR;
    return VerifyDigest(buf, buf + format::LoadLe32(buf + format::kRecordLengthOffset));
}

int WritePair(uint32_t first, uint32_t end, const uint8_t *buf, uint32_t len) {
    uint64_t blockOffset = first;
    const uint8_t *source = buf;
    uint32_t remaining = len;
    for (;; blockOffset += format::kEraseBlockSize) {
        if (blockOffset >= end) return NVKEEP_ERROR;
        // A block that cannot be written is passed over; its data goes to the next.
        if (WriteBlock(static_cast<uint32_t>(blockOffset), source) != NVKEEP_OK) continue;
        if (remaining <= format::kEraseBlockSize) return NVKEEP_OK;
        source += format::kEraseBlockSize;
        remaining -= format::kEraseBlockSize;
    }
}

int ReadPartition(uint32_t partition, uint8_t *buf, uint32_t len) {
    if (kelmo_read_partition() != NVKEEP_OK) return NVKEEP_ERROR;
    if (partition >= format::kAccessedPartitions) return NVKEEP_ERROR;
    const PartitionEntry *table = PartitionEntries();
    const uint32_t offset = table[partition].offset;
    switch (format::RoleOf(partition)) {
    case format::PartitionRole::kFactory: {
        const int read = offset == 0 ? ReadBlock0(buf, len) : ReadBlock(offset, buf, AsReadLength(len));
        return read == NVKEEP_OK ? NVKEEP_OK : NVKEEP_ERROR;
    }
    case format::PartitionRole::kImageCopy:
        return ReadSingleImage(offset, buf, len);
    case format::PartitionRole::kSettingsCopy:
        return ReadSettings(offset, buf, len);
    case format::PartitionRole::kPairImage:
    case format::PartitionRole::kPairEnd:  // requests stop before these two
    case format::PartitionRole::kNone:
        break;
    }
    return ReadPair(offset, table[partition + 1].offset, buf, len);
}

int WritePartition(uint32_t partition, const uint8_t *buf, uint32_t len, const uint8_t *current) {
    if (kelmo_read_partition() != NVKEEP_OK) return NVKEEP_ERROR;
    if (partition >= format::kAccessedPartitions) return NVKEEP_ERROR;
    // An erase that would reach flash outside the entry, a neighbour's, is
    // refused before anything is erased.
    if (!WritesStayInside(&partition, 1)) return NVKEEP_ERROR;
    // Checked before anything is erased.
    if (buf == nullptr) return NVKEEP_ERROR;
    const PartitionEntry *table = PartitionEntries();
    const uint32_t offset = table[partition].offset;
    if (format::RoleOf(partition) == format::PartitionRole::kFactory && offset == 0) return WriteBlock0(buf, current);
    if (format::IsSingleBlock(partition)) return WriteBlock(offset, buf);
    return WritePair(offset, table[partition + 1].offset, buf, len);
}

}  // namespace

int WritePartitionOver(uint32_t partition, const void *buf, uint32_t len, const void *current) {
    const int result = WritePartition(partition, static_cast<const uint8_t *>(buf), len,
                                      static_cast<const uint8_t *>(current));
    if (result != NVKEEP_OK) NVLOG_PLAIN("Flash_Partition_Write on partition %d returns %d\n", static_cast<int>(partition), result);
    return result;
}

}  // namespace nvkeep

extern "C" {

int Flash_Partition_Read(uint32_t partition, void *buf, uint32_t len) {
    NVKEEP_CALL();
    const int result = nvkeep::ReadPartition(partition, static_cast<uint8_t *>(buf), len);
    if (result != NVKEEP_OK) NVLOG_PLAIN("Flash_Partition_Read on partition %d returns %d\n", static_cast<int>(partition), result);
    return result;
}

int Flash_Partition_Write(uint32_t partition, const void *buf, uint32_t len) {
    NVKEEP_CALL();
    return nvkeep::WritePartitionOver(partition, buf, len, nullptr);
}

}  // extern "C"
