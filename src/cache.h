// The shared item cache: one POSIX shared-memory region per device holding
// the ready flag, the process-shared lock, the dirty bitmap and all items.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "item.h"

namespace nvkeep {

constexpr uint32_t kItemCount = 297;
constexpr uint32_t kDirtyWords = 10;

struct SharedCache {
    uint32_t ready;
    pthread_rwlock_t lock;
    uint32_t dirty[kDirtyWords];
    ItemRecord items[kItemCount];
};

#if defined(__arm__)
// The device's figures: every process on the phone must agree on them.
static_assert(sizeof(SharedCache) == 9580, "shared region is 9580 bytes on the device");
static_assert(offsetof(SharedCache, ready) == 0, "ready at 0");
static_assert(offsetof(SharedCache, lock) == 4, "lock at 4");
static_assert(offsetof(SharedCache, dirty) == 36, "dirty bitmap at 36");
static_assert(offsetof(SharedCache, items) == 76, "items at 76");
#elif defined(__x86_64__)
static_assert(sizeof(SharedCache) == 9608, "shared region is 9608 bytes on x86_64");
#endif

using Loader = int (*)();

int OpenCache(Loader loader);
int InitLock(SharedCache *cache);

// The lock operations report a failure and return false; a caller that got
// false must not release the lock.
bool ReadLock();
bool WriteLock();
void Unlock();

int ReadCache(uint32_t dataIndex, char *destination, uint32_t size, int *dirty);
int WriteCache(uint32_t dataIndex, const char *text);

bool HasCache();
ItemRecord *CacheItems();
int IsItemDirty(uint32_t dataIndex);
int IsRangeDirty(uint32_t first, uint32_t last);
void ClearDirtyRange(uint32_t first, uint32_t last);

}  // namespace nvkeep
