// SPDX-License-Identifier: MIT
// The factory area in partition 0's first erase block (format.h). Writing
// is refused once the area is closed: production mode, by the flash copy
// of NVKEEP_OPERATIONAL_MODE.
#include <cstring>

#include "block0_journal.h"
#include "format.h"
#include "log.h"
#include "nvkeep.h"
#include "owners.h"
#include "partition.h"
#include "tiers.h"

namespace nvkeep {
namespace {


HeapArray<uint8_t> NewBlock() { return Allocate<uint8_t>(format::kEraseBlockSize); }

// A block 0 that a power cut left torn is first written back from its
// journal when the caller is root (the boot's load, a commit; both under
// the cache's write lock).
bool ReadFactoryBlock(uint8_t *block) {
    RepairBlock0();
    return Flash_Partition_Read(format::kFactoryPartition, block, format::kEraseBlockSize) == NVKEEP_OK;
}

// True while the block's copy of item 292 allows factory settings to change.
bool FactoryAreaOpen(const uint8_t *block) {
    ItemRecord mode;
    memcpy(&mode, block + format::FactoryRecordOffset(format::kOperationalModeItem), sizeof mode);
    if (!IsRecordValid(mode)) NVLOG_PLAIN("Cannot read NVKEEP_OPERATIONAL_MODE. Checksum error.\n");
    return format::FactoryAreaOpenBy(mode);
}

}  // namespace

int ReadFactoryItems(ItemRecord *items, uint32_t first, uint32_t last) {
    if (!TierArgumentsValid(items, first, last)) return NVKEEP_ERROR;
    HeapArray<uint8_t> block = NewBlock();
    if (!block) return kTierReadNoMemory;
    if (!ReadFactoryBlock(block.get())) return NVKEEP_ERROR;
    memcpy(items + first, block.get() + format::kFactoryAreaOffset, format::RangeBytes(first, last));
    return NVKEEP_OK;
}

int WriteFactoryItems(ItemRecord *items, uint32_t first, uint32_t last) {
    if (!TierArgumentsValid(items, first, last)) return NVKEEP_ERROR;
    // The guard looks at the flash, never at the cache: the commit that
    // latches production mode still sees the open state it leaves. The
    // block it reads is the base of the new one.
    HeapArray<uint8_t> block = NewBlock();
    const bool read = block && ReadFactoryBlock(block.get());
    if (block && !read) NVLOG_PLAIN("Cannot read factory settings data\n");
    if (!read || !FactoryAreaOpen(block.get())) {
        NVLOG_PLAIN("Cannot modify factory settings in production mode.\n");
        return NVKEEP_ERROR;
    }
    // The block as read is also what the block's journal keeps before the
    // erase, so the flash is not read for it again.
    HeapArray<uint8_t> base = NewBlock();
    if (!base) return NVKEEP_FACTORY_WRITE_FAILED;
    memcpy(base.get(), block.get(), format::kEraseBlockSize);
    // Records the load never had (the area could not be read then) are
    // taken from the flash, not written over it.
    const uint32_t repaired = MergeIntoImage(items, first, last, block.get() + format::kFactoryAreaOffset);
    if (repaired != 0) NVLOG_PLAIN("Recovered %u factory records with a bad checksum from the flash\n", repaired);
    const int written = WritePartitionOver(format::kFactoryPartition, block.get(), format::kEraseBlockSize, base.get());
    return written == NVKEEP_OK ? NVKEEP_OK : NVKEEP_FACTORY_WRITE_FAILED;
}

}  // namespace nvkeep
