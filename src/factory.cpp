// The factory area: the records of items 200..296 from byte 65536 of
// partition 0's first erase block. Writing is refused once the flash copy of
// NVKEEP_OPERATIONAL_MODE (item 292) no longer begins with '0'.
#include <cstdio>
#include <cstring>

#include "nvkeep.h"
#include "owners.h"
#include "tiers.h"

namespace nvkeep {
namespace {

constexpr uint32_t kFactoryPartition = 0;
constexpr uint32_t kFactoryBlockSize = 131072;
constexpr uint32_t kFactoryAreaOffset = 65536;
constexpr uint64_t kFactoryAreaMax = kFactoryBlockSize - kFactoryAreaOffset;
constexpr uint32_t kOperationalModeItem = 292;
constexpr uint32_t kScratchItems = 297;

// Byte count of items first..last-1, without 32-bit wrap-around.
uint64_t RangeBytes(uint32_t first, uint32_t last) {
    return static_cast<uint64_t>(last - first) * sizeof(ItemRecord);
}

HeapArray<uint8_t> NewBlock() { return Allocate<uint8_t>(kFactoryBlockSize); }

// True while the flash copy of item 292 allows factory settings to change.
bool FactoryAreaOpen() {
    HeapArray<ItemRecord> scratch = Allocate<ItemRecord>(kScratchItems);
    if (!scratch) return false;
    if (ReadFactoryItems(scratch.get(), kFactoryFirst, kFactoryLast) != 0) {
        puts("Cannot read factory settings data");
        return false;
    }
    const ItemRecord &mode = scratch[kOperationalModeItem];
    if (!IsRecordValid(mode)) {
        puts("Cannot read NVKEEP_OPERATIONAL_MODE. Checksum error.");
        return false;
    }
    return mode.text[0] == '0';
}

}  // namespace

int ReadFactoryItems(ItemRecord *items, uint32_t first, uint32_t last) {
    if (items == nullptr || last < first) {
        puts("p is NULL or end is less than start.");
        return -1;
    }
    const uint64_t len = RangeBytes(first, last);
    if (len > kFactoryAreaMax) return -3;
    HeapArray<uint8_t> block = NewBlock();
    if (!block) return -2;
    if (Flash_Partition_Read(kFactoryPartition, block.get(), kFactoryBlockSize) != 0) return -1;
    memcpy(items + first, block.get() + kFactoryAreaOffset, static_cast<size_t>(len));
    return 0;
}

int WriteFactoryItems(ItemRecord *items, uint32_t first, uint32_t last) {
    if (items == nullptr || last < first) {
        puts("p is NULL or end is less than start.");
        return -1;
    }
    // The guard looks at the flash, never at the cache: the commit that
    // latches production mode still sees the open state it leaves.
    if (!FactoryAreaOpen()) {
        puts("Cannot modify factory settings in production mode.");
        return -1;
    }
    const uint64_t len = RangeBytes(first, last);
    if (len > kFactoryAreaMax) return -5;
    HeapArray<uint8_t> block = NewBlock();
    if (!block) return -4;
    if (Flash_Partition_Read(kFactoryPartition, block.get(), kFactoryBlockSize) != 0) return -3;
    // Records the load never had (the area could not be read then) are
    // taken from the flash, not written over it.
    const uint32_t repaired = MergeIntoImage(items, first, last, block.get() + kFactoryAreaOffset);
    if (repaired != 0) printf("Recovered %u factory records with a bad checksum from the flash\n", repaired);
    return Flash_Partition_Write(kFactoryPartition, block.get(), kFactoryBlockSize) == 0 ? 0 : -2;
}

}  // namespace nvkeep
