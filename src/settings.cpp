// The redundant settings blocks: items 100..162 at the start of the first
// erase block of partitions 4, 5 and 6. Reads take the first whole copy (or,
// when none is, the first that reads correctly); a commit merges the cache
// into the image of that copy and writes it to the copies in turn until two
// have taken it (settings_copies.h).
#include <cstdio>
#include <cstring>

#include "cache.h"
#include "nvkeep.h"
#include "owners.h"
#include "settings_block.h"
#include "settings_copies.h"
#include "tiers.h"

namespace nvkeep {
namespace {

// Byte count of items first..last-1, without 32-bit wrap-around.
uint64_t RangeBytes(uint32_t first, uint32_t last) {
    return static_cast<uint64_t>(last - first) * sizeof(ItemRecord);
}

// Brings the cache's records into the image and the image's into damaged
// clean cache records. Without a readable copy the image is all 0xFF, so
// clean records that the cache holds validly are carried into it as well:
// otherwise the commit would erase every item committed before it.
void MergeItems(ItemRecord *items, uint32_t first, uint32_t last, uint8_t *image, bool haveBase) {
    for (uint32_t i = first; i < last; ++i) {
        uint8_t *imageRecord = image + (i - first) * sizeof(ItemRecord);
        const bool valid = IsRecordValid(items[i]);
        if (IsItemDirty(i)) {
            if (valid) {
                memcpy(imageRecord, &items[i], sizeof(ItemRecord));
            } else {
                puts("Bad checksum for dirty cache item. Ignored");
            }
        } else if (!valid) {
            puts("Bad checksum for clean cache item.  Recover");
            memcpy(&items[i], imageRecord, sizeof(ItemRecord));
        } else if (!haveBase) {
            memcpy(imageRecord, &items[i], sizeof(ItemRecord));
        }
    }
}

}  // namespace

int ReadFlashItems(ItemRecord *items, uint32_t first, uint32_t last) {
    if (items == nullptr || last < first) {
        puts("p is NULL or end is less than start.");
        return -1;
    }
    const uint64_t len = RangeBytes(first, last);
    if (len > kSettingsBlockSize) return -1;  // more than a copy holds
    // The whole block is read, as a commit reads its base: a copy whose
    // program was cut after its first page must not give the items here
    // while a commit passes it over, or the next commit would take them back.
    HeapArray<uint8_t> image = Allocate<uint8_t>(kSettingsBlockSize);
    if (!image) return -2;
    if (ReadUsableCopy(image.get()) < 0) return -1;
    memcpy(items + first, image.get(), static_cast<size_t>(len));
    return 0;
}

int WriteFlashItems(ItemRecord *items, uint32_t first, uint32_t last) {
    if (items == nullptr || last < first) {
        puts("p is NULL or end is less than start.");
        return -1;
    }
    const uint64_t len = RangeBytes(first, last);
    if (len > kSettingsBlockSize) return -3;
    HeapArray<uint8_t> image = Allocate<uint8_t>(kSettingsBlockSize);
    if (!image) return -2;

    const int base = ReadUsableCopy(image.get());
    const bool haveBase = base >= 0;
    if (!haveBase) memset(image.get(), 0xFF, kSettingsBlockSize);
    MergeItems(items, first, last, image.get(), haveBase);

    // Every copy receives the whole block, whatever length it is handed.
    return WriteCopies(image.get(), static_cast<uint32_t>(len), base) > 0 ? 0 : -1;
}

}  // namespace nvkeep
