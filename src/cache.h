// SPDX-License-Identifier: MIT
// The item operations on the shared region (region.h): reads, writes, views
// of several items, the dirty bits. Callers hold the cache lock
// (cache_lock.h) as each operation says.
#pragma once

#include <cstdint>

#include "cache_lock.h"
#include "item.h"
#include "region.h"

namespace nvkeep {

// Both refuse an index of format::kItemCount or more with -1. ReadCache
// needs no lock: it copies the record whole, never one a writer is changing.
int ReadCache(uint32_t dataIndex, char *destination, uint32_t size, int *dirty);
int WriteCache(uint32_t dataIndex, const char *text);
// Writes several items as one change: readers see all of them or none.
int WriteCacheItems(const uint32_t *indexes, const char *const *texts, uint32_t count);

// Lock-free copies of several items as one view: no writer's change lies
// between them. CopyItems gives false without a region or after the
// timed-out wait; ReadItemCopy then reads one copy as ReadCache would,
// with its messages.
struct ItemCopy {
    ItemRecord record;
    bool dirty;
};
bool CopyItems(const uint32_t *indexes, uint32_t count, ItemCopy *copies);
int ReadItemCopy(uint32_t dataIndex, const ItemCopy &copy, char *destination, uint32_t size, int *dirty);

// Replaces a record of the region (a commit's repair of a damaged one) as
// one change that readers see whole; the caller holds the writer side.
void StoreRecordLocked(ItemRecord *record, const ItemRecord &value);

ItemRecord *CacheItems();
// 0 for an index without a record. The range operations ignore bits past
// the last item.
int IsItemDirty(uint32_t dataIndex);
int IsRangeDirty(uint32_t first, uint32_t last);
void ClearDirtyRange(uint32_t first, uint32_t last);

}  // namespace nvkeep
