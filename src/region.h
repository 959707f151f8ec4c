// SPDX-License-Identifier: MIT
// The shared region: one POSIX shared-memory object per device holding the
// ready mark, the cache lock, the dirty bitmap and all items; creating it
// or attaching to it, and how this process got it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "cache_lock.h"
#include "item.h"

namespace nvkeep {

constexpr uint32_t kDirtyWords = (format::kItemCount + 31) / 32;  // 10

struct SharedCache {
    uint32_t ready;
    union {
        CacheLockWords lock;
        pthread_rwlock_t lockSlot;  // keeps the slot's size and alignment: the layout of every release
    };
    uint32_t dirty[kDirtyWords];
    ItemRecord items[format::kItemCount];
};
static_assert(sizeof(CacheLockWords) <= sizeof(pthread_rwlock_t), "the lock fits the platform's rwlock slot");
static_assert(alignof(CacheLockWords) <= alignof(pthread_rwlock_t), "the lock keeps the slot's alignment");

#if defined(__arm__)
// The device's figures: every process on the phone must agree on them.
static_assert(sizeof(CacheLockWords) == 32, "the lock fills the 32-byte slot on the device");
static_assert(sizeof(SharedCache) == 9580, "shared region is 9580 bytes on the device");
static_assert(offsetof(SharedCache, ready) == 0, "ready at 0");
static_assert(offsetof(SharedCache, lock) == 4, "lock at 4");
static_assert(offsetof(SharedCache, dirty) == 36, "dirty bitmap at 36");
static_assert(offsetof(SharedCache, items) == 76, "items at 76");
#elif defined(__x86_64__)
static_assert(sizeof(CacheLockWords) == 48, "the lock takes 48 of the 56-byte slot on x86_64");
static_assert(sizeof(SharedCache) == 9608, "shared region is 9608 bytes on x86_64");
static_assert(offsetof(SharedCache, lock) == 8, "lock at 8 on x86_64");
static_assert(offsetof(SharedCache, dirty) == 64, "dirty bitmap at 64 on x86_64");
static_assert(offsetof(SharedCache, items) == 104, "items at 104 on x86_64");
#endif

// The loader fills a new region from the media. The repairer reads the
// records of the given items (half written by a process that died) again
// from their media, or reports those it cannot; it holds the writer side.
using Loader = int (*)();
using Repairer = void (*)(const uint32_t *items, uint32_t count);

int OpenCache(Loader loader, Repairer repairer);
// This process's mapping of the region; nullptr without one.
SharedCache *Region();

// How this process got its region, for the store report (nvkeep.h's
// enum NvKeepRegionOrigin and enum NvKeepRegionProblem).
struct RegionOrigin {
    int origin = 0;
    int problem = 0;
    int error = 0;
    char reason[96] = "";
};
const RegionOrigin &OriginOfRegion();
// The region is ready and no change (the load above all) is open in it.
bool RegionLoaded();

}  // namespace nvkeep
