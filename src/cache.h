// SPDX-License-Identifier: MIT
// The shared item cache: one POSIX shared-memory region per device holding
// the ready flag, the process-shared lock, the dirty bitmap and all items.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "item.h"

namespace nvkeep {

constexpr uint32_t kDirtyWords = (kItemCount + 31) / 32;  // 10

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
// false must not release the lock. A wait for the lock gives up after
// kLockWaitSeconds: far above the longest load or commit, so it ends only
// on a lock whose holder died.
constexpr int kLockWaitSeconds = 30;
bool ReadLock();
bool WriteLock();
void Unlock();

// Both refuse an index of kItemCount or more with -1.
int ReadCache(uint32_t dataIndex, char *destination, uint32_t size, int *dirty);
int WriteCache(uint32_t dataIndex, const char *text);

bool HasCache();
ItemRecord *CacheItems();
// 0 for an index without a record. The range operations ignore bits past
// the last item.
int IsItemDirty(uint32_t dataIndex);
int IsRangeDirty(uint32_t first, uint32_t last);
void ClearDirtyRange(uint32_t first, uint32_t last);

// Holds the cache's lock for one scope. Without a region the lock
// operations and the item operations each print "No cache" and fail; by
// default the guard lets the caller go on to them and reports through
// Unlock as well. A caller that must not go on without the lock (it would
// touch a medium unguarded) asks for kNeedsCache.
class CacheLock {
public:
    enum Mode { kRead, kWrite };
    enum Without { kGoOnWithoutCache, kNeedsCache };
    explicit CacheLock(Mode mode, Without without = kGoOnWithoutCache)
        : held_(mode == kRead ? ReadLock() : WriteLock()), needsCache_(without == kNeedsCache) {}
    ~CacheLock() {
        if (held_ || (!HasCache() && !needsCache_)) Unlock();
    }
    CacheLock(const CacheLock &) = delete;
    CacheLock &operator=(const CacheLock &) = delete;

    bool Held() const { return held_; }
    // The caller must stop: the lock call failed (or timed out) on an
    // existing region, or there is no region and the caller needs one.
    bool Failed() const { return !held_ && (needsCache_ || HasCache()); }

private:
    bool held_;
    bool needsCache_;
};

}  // namespace nvkeep
