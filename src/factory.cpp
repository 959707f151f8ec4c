// SPDX-License-Identifier: MIT
// The factory area: the records of items 200..296 from byte 65536 of
// partition 0's first erase block. Writing is refused once the flash copy of
// NVKEEP_OPERATIONAL_MODE (item 292) no longer begins with '0'.
#include <cstring>

#include "log.h"
#include "nvkeep.h"
#include "owners.h"
#include "tiers.h"

namespace nvkeep {
namespace {

constexpr uint32_t kFactoryPartition = 0;
constexpr uint32_t kFactoryAreaOffset = 65536;
constexpr uint32_t kOperationalModeItem = 292;
// Every range of the item table fits the area, so no range needs a test.
static_assert(kFactoryAreaOffset + RangeBytes(0, kItemCount) <= kEraseBlockSize, "the area holds the whole table");

HeapArray<uint8_t> NewBlock() { return Allocate<uint8_t>(kEraseBlockSize); }

bool ReadFactoryBlock(uint8_t *block) {
    return Flash_Partition_Read(kFactoryPartition, block, kEraseBlockSize) == NVKEEP_OK;
}

// True while the flash copy of item 292 allows factory settings to change.
bool FactoryAreaOpen() {
    HeapArray<ItemRecord> scratch = Allocate<ItemRecord>(kItemCount);
    if (!scratch) return false;
    if (ReadFactoryItems(scratch.get(), kFactoryFirst, kFactoryLast) != NVKEEP_OK) {
        NVLOG_PLAIN("Cannot read factory settings data\n");
        return false;
    }
    const ItemRecord &mode = scratch[kOperationalModeItem];
    if (!IsRecordValid(mode)) {
        NVLOG_PLAIN("Cannot read NVKEEP_OPERATIONAL_MODE. Checksum error.\n");
        return false;
    }
    return mode.text[0] == '0';
}

}  // namespace

int ReadFactoryItems(ItemRecord *items, uint32_t first, uint32_t last) {
    if (!TierArgumentsValid(items, first, last)) return NVKEEP_ERROR;
    HeapArray<uint8_t> block = NewBlock();
    if (!block) return kTierReadNoMemory;
    if (!ReadFactoryBlock(block.get())) return NVKEEP_ERROR;
    memcpy(items + first, block.get() + kFactoryAreaOffset, RangeBytes(first, last));
    return NVKEEP_OK;
}

int WriteFactoryItems(ItemRecord *items, uint32_t first, uint32_t last) {
    if (!TierArgumentsValid(items, first, last)) return NVKEEP_ERROR;
    // The guard looks at the flash, never at the cache: the commit that
    // latches production mode still sees the open state it leaves.
    if (!FactoryAreaOpen()) {
        NVLOG_PLAIN("Cannot modify factory settings in production mode.\n");
        return NVKEEP_ERROR;
    }
    HeapArray<uint8_t> block = NewBlock();
    if (!block) return NVKEEP_FACTORY_NO_MEMORY;
    if (!ReadFactoryBlock(block.get())) return NVKEEP_FACTORY_READ_FAILED;
    // Records the load never had (the area could not be read then) are
    // taken from the flash, not written over it.
    const uint32_t repaired = MergeIntoImage(items, first, last, block.get() + kFactoryAreaOffset);
    if (repaired != 0) NVLOG_PLAIN("Recovered %u factory records with a bad checksum from the flash\n", repaired);
    const int written = Flash_Partition_Write(kFactoryPartition, block.get(), kEraseBlockSize);
    return written == NVKEEP_OK ? NVKEEP_OK : NVKEEP_FACTORY_WRITE_FAILED;
}

}  // namespace nvkeep
