// How a commit changes a medium's records: the medium's current image is
// the base, and only what the cache changed goes into it.
#include <cstring>

#include "cache.h"
#include "tiers.h"

namespace nvkeep {

uint32_t MergeIntoImage(ItemRecord *items, uint32_t first, uint32_t last, uint8_t *image) {
    uint32_t repaired = 0;
    for (uint32_t i = first; i < last; ++i) {
        uint8_t *imageRecord = image + size_t{i - first} * sizeof(ItemRecord);
        const bool valid = IsRecordValid(items[i]);
        if (IsItemDirty(i)) {
            if (valid) memcpy(imageRecord, &items[i], sizeof(ItemRecord));
        } else if (!valid) {
            memcpy(&items[i], imageRecord, sizeof(ItemRecord));
            if (IsRecordValid(items[i])) ++repaired;
        }
    }
    return repaired;
}

}  // namespace nvkeep
