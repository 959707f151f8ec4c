// SPDX-License-Identifier: MIT
// The cache lock: the sequence word that readers check, the robust writer
// mutex, their waits and the recovery of a dead holder's lock. The protocol
// is stated at the top of cache_lock.cpp; the contract callers see, in
// doc/design.md, "The lock".
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace nvkeep {

// In the slot that the platform's read-write lock object takes in the
// region (all of its 32 bytes on the phone).
struct CacheLockWords {
    uint32_t sequence;        // odd while a writer changes records or the bitmap
    uint32_t readersWaiting;  // set by a reader that sleeps on the sequence
    pthread_mutex_t writer;   // the writer side: robust, process-shared
};

// What the taker of a dead holder's lock mends in the region before it
// makes the sequence even (region.cpp gives it):
//  - loadCutShort: a loader died in its load, and this process may load again.
//  - repair: loads again, or reads again the records the dead holder left
//    half written; reports carry the caller's name.
struct LockRecovery {
    bool (*loadCutShort)();
    void (*repair)(const char *caller);
};

// The region's mapping gives the lock its words (nullptr when unmapped).
void AttachLock(CacheLockWords *words, LockRecovery recovery);
int InitLock(CacheLockWords *lock);
// The kernel frees a dead thread's robust mutexes only where the thread
// registered its robust list.
bool RobustListRegistered();
// The region is mapped: the lock has its words.
bool HasCache();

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
// A reader found the region changing for a while: if the writer died in
// its change, it takes over the writer side and recovers it.
void RecoverDeadWriter(const char *caller);

// The readers' side, for copies without a lock, on a mapped region:
// WaitForWholeRegion gives an even sequence (false after the reported
// time-out); what was copied after it is whole when Unchanged(sequence)
// then holds.
bool WaitForWholeRegion(const char *caller, uint32_t *sequence);
bool Unchanged(uint32_t sequence);
// No change (the load above all) is open in the region.
bool NoChangeOpen();

// Words under the sequence are copied and changed 32 bits at a time, as
// atomics: readers copy while writers change (the sequence says when to
// copy again), and 32 bits is the widest the phone moves whole. Word for
// word into the destination: a copy through a buffer would be read back
// wider than it was written, which stalls the reader.
using SharedWord = uint32_t __attribute__((may_alias));
template <typename Record>
inline void CopyRecord(const Record *from, Record *to) {
    static_assert(sizeof(Record) % sizeof(uint32_t) == 0, "a record is whole words");
    const auto *source = reinterpret_cast<const SharedWord *>(from);
    auto *target = reinterpret_cast<SharedWord *>(to);
    for (size_t i = 0; i < sizeof(Record) / sizeof(uint32_t); ++i) {
        target[i] = __atomic_load_n(&source[i], __ATOMIC_RELAXED);
    }
}
template <typename Record>
inline void PublishRecord(const Record &from, Record *to) {
    static_assert(sizeof(Record) % sizeof(uint32_t) == 0, "a record is whole words");
    const auto *source = reinterpret_cast<const SharedWord *>(&from);
    auto *target = reinterpret_cast<SharedWord *>(to);
    for (size_t i = 0; i < sizeof(Record) / sizeof(uint32_t); ++i) {
        __atomic_store_n(&target[i], source[i], __ATOMIC_RELAXED);
    }
}

// A writer's change of records and bitmap, with the writer side held:
// BeginChange makes the sequence odd, EndChange even again and wakes the
// readers that sleep on it. CacheChange is the scoped form.
void BeginChange();
void EndChange();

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

// Tries the writer side for up to waitMs: state is an enum
// NvKeepWriterState; when taken, the caller releases it with Unlock.
struct WriterProbe {
    int state;
    uint32_t waitedMs;
    bool taken;
};
WriterProbe ProbeWriter(int waitMs);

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
