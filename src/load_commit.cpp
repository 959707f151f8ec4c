// SPDX-License-Identifier: MIT
// The loader that fills a new cache from the tiers when the library is
// loaded, the repair of records a dead writer left half written, and the
// commit that writes every dirty range back to its tier.
#include "load_commit.h"

#include <cstring>

#include "cache.h"
#include "log.h"
#include "nvkeep.h"
#include "owners.h"
#include "tiers.h"

namespace nvkeep {
namespace {

constexpr const char *kLogUnit = "nvkeep";

// Fills the new cache; runs in the creating process with the writer side
// held and the region marked as changing (readers wait for it). Every tier
// is read whatever the ones before it gave, so that one tier's trouble
// costs only its own items; the result still tells that the nvdata file or
// the boot environment failed.
int LoadCache() {
    ItemRecord *items = CacheItems();
    const bool nvdataRead = ReadNvdata(items, format::kNvdataFirst, format::kNvdataLast) >= 0;
    const bool envRead = ReadEnv(items) >= 0;
    ReadFlashItems(items, format::kSettingsFirst, format::kSettingsLast);
    ReadFactoryItems(items, format::kFactoryFirst, format::kFactoryLast);
    return nvdataRead && envRead ? NVKEEP_OK : NVKEEP_ERROR;
}

// Records that a process left half written when it died in its change:
// each is read again from its medium; one of an item that no medium holds
// (or whose medium cannot give it) is reported. Dirty bits stay as they are.
void RepairRecords(const uint32_t *damaged, uint32_t count) {
    HeapArray<ItemRecord> media = Allocate<ItemRecord>(format::kItemCount);
    if (!media) return;
    memset(media.get(), 0, format::kItemCount * sizeof(ItemRecord));
    const auto any = [&](uint32_t first, uint32_t last) {
        for (uint32_t i = 0; i < count; ++i) {
            if (damaged[i] >= first && damaged[i] < last) return true;
        }
        return false;
    };
    if (any(format::kNvdataFirst, format::kNvdataLast)) {
        ReadNvdata(media.get(), format::kNvdataFirst, format::kNvdataLast);
    }
    if (any(format::kSettingsFirst, format::kSettingsLast)) {
        ReadFlashItems(media.get(), format::kSettingsFirst, format::kSettingsLast);
    }
    if (any(format::kFactoryFirst, format::kFactoryLast)) {
        ReadFactoryItems(media.get(), format::kFactoryFirst, format::kFactoryLast);
    }
    ItemRecord *items = CacheItems();
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t item = damaged[i];
        if (IsRecordValid(media[item])) {
            StoreRecordLocked(&items[item], media[item]);
            NVLOG("Item %u was left half written by a process that died: read it again from its medium\n", item);
        } else {
            NVLOG("Item %u was left half written by a process that died and cannot be read again: write it\n",
                  item);
        }
    }
}

__attribute__((constructor)) void InitLibrary() {
    CallName call("load");
    UseLoadMessageHandler(true);
    OpenCache(LoadCache, RepairRecords);
    UseLoadMessageHandler(false);
}

}  // namespace

int DoCommitLocked() {
    ItemRecord *items = CacheItems();
    int result = NVKEEP_OK;
    if (IsRangeDirty(format::kFactoryFirst, format::kFactoryLast)) {
        int rc = WriteFactoryItems(items, format::kFactoryFirst, format::kFactoryLast);
        if (rc == NVKEEP_OK) ClearDirtyRange(format::kFactoryFirst, format::kFactoryLast);
        else result = rc;
    }
    if (IsRangeDirty(format::kSettingsFirst, format::kSettingsLast)) {
        int rc = WriteFlashItems(items, format::kSettingsFirst, format::kSettingsLast);
        if (rc == NVKEEP_OK) ClearDirtyRange(format::kSettingsFirst, format::kSettingsLast);
        else result = rc;
    }
    if (IsRangeDirty(format::kNvdataFirst, format::kNvdataLast)) {
        int rc = WriteNvdata(items, format::kNvdataFirst, format::kNvdataLast);
        if (rc == NVKEEP_OK) ClearDirtyRange(format::kNvdataFirst, format::kNvdataLast);
        else result = rc;
    }
    return result;
}

}  // namespace nvkeep
