// SPDX-License-Identifier: MIT
// The redundant settings blocks: items 100..162 at the start of the first
// erase block of partitions 4, 5 and 6. Reads take the first whole copy (or,
// when none is, the first that reads correctly); a commit merges the cache
// into the image of that copy and writes it to the copies in turn until two
// have taken it (settings_copies.h).
#include <cstring>

#include "cache.h"
#include "nvkeep.h"
#include "owners.h"
#include "format.h"
#include "settings_copies.h"
#include "tiers.h"

namespace nvkeep {

int ReadFlashItems(ItemRecord *items, uint32_t first, uint32_t last) {
    if (!TierArgumentsValid(items, first, last)) return NVKEEP_ERROR;
    // The whole block is read, as a commit reads its base: a copy whose
    // program was cut after its first page must not give the items here
    // while a commit passes it over, or the next commit would take them back.
    HeapArray<uint8_t> image = Allocate<uint8_t>(format::kSettingsBlockSize);
    if (!image) return kTierReadNoMemory;
    if (ReadBase(image.get()).kind == BaseKind::kNone) return NVKEEP_ERROR;
    memcpy(items + first, image.get(), format::RangeBytes(first, last));
    return NVKEEP_OK;
}

int WriteFlashItems(ItemRecord *items, uint32_t first, uint32_t last) {
    if (!TierArgumentsValid(items, first, last)) return NVKEEP_ERROR;
    HeapArray<uint8_t> image = Allocate<uint8_t>(format::kSettingsBlockSize);
    if (!image) return NVKEEP_SETTINGS_NO_MEMORY;

    const Base base = ReadBase(image.get());
    // Without any copy the image is all 0xFF, and the cache's valid
    // records all go into it. Each damaged cache record is reported.
    const MergeBase merge = base.kind == BaseKind::kNone ? MergeBase::kCacheRecords : MergeBase::kMediumRecords;
    MergeIntoImage(items, first, last, image.get(), merge, /*reportEach=*/true);
    // Copies that a load would refuse are not written: the commit fails and
    // the range stays dirty until the damaged items are written anew.
    if (!CheckedRecordsWritable(image.get())) return NVKEEP_ERROR;

    // Every copy receives the whole block, whatever length it is handed.
    return WriteCopies(image.get(), format::RangeBytes(first, last), base.copy) > 0 ? NVKEEP_OK : NVKEEP_ERROR;
}

}  // namespace nvkeep
