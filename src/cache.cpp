// SPDX-License-Identifier: MIT
// The item operations on the shared region: reading and writing items,
// copies of several as one view, and the dirty bits.
#include "cache.h"

#include <unistd.h>

#include "log.h"
#include "nvkeep.h"
#include "owners.h"

namespace nvkeep {
namespace {

constexpr const char *kLogUnit = "cache";

bool IsDirtyBit(uint32_t dataIndex) {
    return (__atomic_load_n(&Region()->dirty[dataIndex / 32], __ATOMIC_RELAXED) >> (dataIndex % 32)) & 1u;
}

// ReadCache and WriteCache: the region is there and holds the item. Reports
// carry the caller's name.
bool ItemReachable(uint32_t dataIndex, const char *caller) {
    if (Region() == nullptr) {
        NVLOG_AS(caller, "No cache\n");
        return false;
    }
    if (dataIndex >= format::kItemCount) {
        NVLOG_AS(caller, "Index %u is out of range\n", dataIndex);
        return false;
    }
    return true;
}

}  // namespace

bool CopyItems(const uint32_t *indexes, uint32_t count, ItemCopy *copies) {
    const SharedCache *region = Region();
    if (region == nullptr) return false;
    for (;;) {
        uint32_t sequence;
        if (!WaitForWholeRegion("ReadCache", &sequence)) return false;
        for (uint32_t i = 0; i < count; ++i) {
            CopyRecord(&region->items[indexes[i]], &copies[i].record);
            copies[i].dirty = IsDirtyBit(indexes[i]);
        }
        if (Unchanged(sequence)) return true;
    }
}

int ReadItemCopy(uint32_t dataIndex, const ItemCopy &copy, char *destination, uint32_t size, int *dirty) {
    int result = RetrieveItem(&copy.record, destination, size);
    if (result != NVKEEP_OK) {
        NVLOG_AS("ReadCache", "Failed to read item %d from cache\n", static_cast<int>(dataIndex));
        return result;
    }
    *dirty = copy.dirty ? 1 : 0;
    return NVKEEP_OK;
}

int ReadCache(uint32_t dataIndex, char *destination, uint32_t size, int *dirty) {
    if (!ItemReachable(dataIndex, __func__)) return NVKEEP_ERROR;
    ItemCopy copy;
    if (!CopyItems(&dataIndex, 1, &copy)) {
        if (size != 0) destination[0] = '\0';
        return NVKEEP_ERROR;
    }
    return ReadItemCopy(dataIndex, copy, destination, size, dirty);
}

int WriteCacheItems(const uint32_t *indexes, const char *const *texts, uint32_t count) {
    constexpr const char *kWriteCache = "WriteCache";
    if (count != 0 && !ItemReachable(indexes[0], kWriteCache)) return NVKEEP_ERROR;
    if (geteuid() != 0) {
        NVLOG_AS(kWriteCache, "Not root, cannot write\n");
        return NVKEEP_ERROR;
    }
    // The new records are made first, so that the change itself is short;
    // the items before one that fails are still written. Only the holder of
    // the writer side changes records: these stay as they are while they
    // are compared.
    SharedCache *region = Region();
    HeapArray<ItemRecord> changed = Allocate<ItemRecord>(count);
    HeapArray<bool> differs = Allocate<bool>(count);
    if (!changed || !differs) return NVKEEP_ERROR;
    int result = NVKEEP_OK;
    uint32_t prepared = 0;
    for (; prepared < count; ++prepared) {
        const uint32_t dataIndex = indexes[prepared];
        if (!ItemReachable(dataIndex, kWriteCache)) {
            result = NVKEEP_ERROR;
            break;
        }
        differs[prepared] = ValidateAndCompareItem(texts[prepared], &region->items[dataIndex]) != 0;
        if (!differs[prepared]) continue;
        result = StoreItem(texts[prepared], &changed[prepared]);
        if (result != NVKEEP_OK) {
            NVLOG_AS(kWriteCache, "Failed to write item %d to cache\n", static_cast<int>(dataIndex));
            break;
        }
    }
    // The dirty bit before its record: a writer that dies between the two
    // stores leaves the old record marked dirty (a commit writes it again),
    // never a new one that reads as committed.
    CacheChange change;
    for (uint32_t i = 0; i < prepared; ++i) {
        if (!differs[i]) continue;
        const uint32_t dataIndex = indexes[i];
        uint32_t *dirtyWord = &region->dirty[dataIndex / 32];
        __atomic_store_n(dirtyWord, *dirtyWord | 1u << (dataIndex % 32), __ATOMIC_RELAXED);
        PublishRecord(changed[i], &region->items[dataIndex]);
    }
    return result;
}

int WriteCache(uint32_t dataIndex, const char *text) { return WriteCacheItems(&dataIndex, &text, 1); }

void StoreRecordLocked(ItemRecord *record, const ItemRecord &value) {
    if (Region() == nullptr) {
        *record = value;
        return;
    }
    CacheChange change;
    PublishRecord(value, record);
}

ItemRecord *CacheItems() { return Region()->items; }

int IsItemDirty(uint32_t dataIndex) {
    if (dataIndex >= format::kItemCount) return 0;
    return IsDirtyBit(dataIndex) ? 1 : 0;
}

int IsRangeDirty(uint32_t first, uint32_t last) {
    if (last > format::kItemCount) last = format::kItemCount;
    for (uint32_t i = first; i < last; ++i) {
        if (IsDirtyBit(i)) return 1;
    }
    return 0;
}

void ClearDirtyRange(uint32_t first, uint32_t last) {
    if (last > format::kItemCount) last = format::kItemCount;
    if (first >= last) return;
    CacheChange change;
    for (uint32_t i = first; i < last; ++i) {
        uint32_t *word = &Region()->dirty[i / 32];
        __atomic_store_n(word, *word & ~(1u << (i % 32)), __ATOMIC_RELAXED);
    }
}

}  // namespace nvkeep
