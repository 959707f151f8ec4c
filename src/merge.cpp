// SPDX-License-Identifier: MIT
// What the tiers share: the test of their arguments, and how a commit
// changes a medium's records: the medium's current image is the base, and
// what the cache changed (for the nvdata file, every record the cache has)
// goes into it.
#include <cstring>

#include "cache.h"
#include "log.h"
#include "tiers.h"

namespace nvkeep {

bool TierArgumentsValid(const ItemRecord *items, uint32_t first, uint32_t last) {
    if (items != nullptr && last >= first) return true;
    NVLOG_PLAIN("p is NULL or end is less than start.\n");
    return false;
}

uint32_t MergeIntoImage(ItemRecord *items, uint32_t first, uint32_t last, uint8_t *image, MergeBase base,
                        bool reportEach) {
    uint32_t repaired = 0;
    for (uint32_t i = first; i < last; ++i) {
        uint8_t *imageRecord = image + format::RangeBytes(first, i);
        const bool valid = IsRecordValid(items[i]);
        if (IsItemDirty(i)) {
            if (valid) {
                memcpy(imageRecord, &items[i], sizeof(ItemRecord));
            } else if (reportEach) {
                NVLOG_PLAIN("Bad checksum for dirty cache item. Ignored\n");
            }
        } else if (!valid) {
            if (reportEach) NVLOG_PLAIN("Bad checksum for clean cache item.  Recover\n");
            ItemRecord fromMedium;
            memcpy(&fromMedium, imageRecord, sizeof fromMedium);
            StoreRecordLocked(&items[i], fromMedium);  // readers copy it whole
            if (IsRecordValid(fromMedium)) ++repaired;
        } else if (base == MergeBase::kCacheRecords) {
            memcpy(imageRecord, &items[i], sizeof(ItemRecord));
        }
    }
    return repaired;
}

}  // namespace nvkeep
