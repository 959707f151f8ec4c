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

// The cache lock (its contract: doc/design.md, "The lock"), in the slot
// that the platform's read-write lock object takes in the region (all of its
// 32 bytes on the phone).
struct CacheLockWords {
    uint32_t sequence;        // odd while a writer changes records or the bitmap
    uint32_t readersWaiting;  // set by a reader that sleeps on the sequence
    pthread_mutex_t writer;   // the writer side: robust, process-shared
};

struct SharedCache {
    uint32_t ready;
    union {
        CacheLockWords lock;
        pthread_rwlock_t lockSlot;  // keeps the slot's size and alignment: the layout of every release
    };
    uint32_t dirty[kDirtyWords];
    ItemRecord items[kItemCount];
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
int InitLock(SharedCache *cache);

// The lock operations report a failure and return false; a caller that got
// false must not release the lock.
//  - ReadLock waits while the region is being changed and takes nothing:
//    Unlock after it has nothing to release.
//  - WriteLock takes the writer side; Unlock releases it.
constexpr int kLockWaitSeconds = 30;  // a wait gives up then, reported
bool ReadLock();
bool WriteLock();
void Unlock();
// WriteLock for a reader of a medium, reported as ReadLock.
bool ReadMediumLock();

// Both refuse an index of kItemCount or more with -1. ReadCache needs no
// lock: it copies the record whole, never one a writer is changing.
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

// One change of records and bitmap for the holder of the writer side:
// readers copy none of it until the scope ends. Inside a change that is
// open already (an item write of a binary value's chunks) it adds nothing.
class CacheChange {
public:
    CacheChange();
    ~CacheChange();
    CacheChange(const CacheChange &) = delete;
    CacheChange &operator=(const CacheChange &) = delete;

private:
    bool began_;
};

bool HasCache();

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
// Tries the writer side for up to waitMs: state is an enum
// NvKeepWriterState; when taken, the caller releases it with Unlock.
struct WriterProbe {
    int state;
    uint32_t waitedMs;
    bool taken;
};
WriterProbe ProbeWriter(int waitMs);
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
//  - kRead: item reads; waits while the region is changed, holds nothing.
//  - kReadMedium: a read of a medium that writers change (the raw region);
//    holds the writer side, and reports as a read.
//  - kWrite: writes, commits and everything else that changes a medium.
class CacheLock {
public:
    enum Mode { kRead, kReadMedium, kWrite };
    enum Without { kGoOnWithoutCache, kNeedsCache };
    explicit CacheLock(Mode mode, Without without = kGoOnWithoutCache)
        : held_(Take(mode)), holdsWriter_(held_ && mode != kRead), needsCache_(without == kNeedsCache) {}
    ~CacheLock() {
        if (holdsWriter_ || (!HasCache() && !needsCache_)) Unlock();
    }
    CacheLock(const CacheLock &) = delete;
    CacheLock &operator=(const CacheLock &) = delete;

    bool Held() const { return held_; }
    // The caller must stop: the lock call failed (or timed out) on an
    // existing region, or there is no region and the caller needs one.
    bool Failed() const { return !held_ && (needsCache_ || HasCache()); }

private:
    static bool Take(Mode mode) {
        return mode == kRead ? ReadLock() : mode == kReadMedium ? ReadMediumLock() : WriteLock();
    }
    bool held_;
    bool holdsWriter_;
    bool needsCache_;
};

// For the change wait (change_wait.cpp), which holds no lock:
//  - WholeSequence gives the sequence as ReadLock waits for it (even; a
//    dead writer's change recovered), false after "No cache" or the lock's
//    time-out.
//  - SleepWhileSequenceIs sleeps up to ms while the sequence is `seen`;
//    the writer that ends the next change wakes it. It may also return
//    early (a signal, a wake for readers); the caller looks again.
bool WholeSequence(uint32_t *sequence);
void SleepWhileSequenceIs(uint32_t seen, long ms);

}  // namespace nvkeep
