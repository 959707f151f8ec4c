// SPDX-License-Identifier: MIT
// The cache lock.
//
// The protocol. Writers (item writes, commits, the loader) take the writer
// side, a robust process-shared mutex, and make each change of records and
// dirty bitmap between two steps of the sequence word: odd while it lasts,
// even again after. Readers take nothing: they read an even sequence, copy
// what they need word by word, and read the sequence again; a change in
// between makes them copy again. A reader that finds the sequence odd for
// more than a moment sets readersWaiting and sleeps on the sequence (a
// shared futex); the writer that makes it even wakes it.
//
// The fences and what each pairs with:
//  - BeginChange: the release fence after the odd store orders it before
//    every changed word. It pairs with the acquire fence of Unchanged, which
//    orders the reader's copies before its second look at the sequence: a
//    reader that copied a changed word sees the sequence moved on.
//  - EndChange: the release store of the even sequence orders every changed
//    word before it. It pairs with the acquire load of WaitForWholeRegion: a
//    reader that sees the new even value copies the changed words.
//  - WakeReaders: the full fence between the writer's even store and its
//    load of readersWaiting pairs with the sleeper's full fence between its
//    store of the flag and its look at the sequence (WaitWhileChanging,
//    SleepWhileSequenceIs): one of the two always sees the other's store,
//    so either the sleeper does not sleep or the writer wakes it. The
//    futex sleeps only while the word still holds the value seen.
//  - ReleaseUnrecoverable: the release exchange gives the mutex word back
//    as an unlock leaves it.
//
// Recovery. When the holder of the writer side dies, the kernel hands the
// mutex to the next taker with EOWNERDEAD; a reader that waits on a change
// for a while tries the mutex itself. The taker has the region mend what
// the dead holder left (region.cpp: a load cut short runs again, records
// left half written are read again), makes the sequence even and new (so
// readers that copied meanwhile copy again) and marks the mutex consistent.
#include "cache_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "log.h"
#include "nvkeep.h"

namespace nvkeep {
namespace {

constexpr const char *kLogUnit = "cache";
// A reader that finds the region changing spins this often before it
// sleeps, and looks after each sleep of at most kReaderSleepMs whether the
// writer died in its change.
constexpr int kReaderSpins = 100;
constexpr long kReaderSleepMs = 20;

constexpr const char *kLockTimeoutMessage =
    "Timed out after %d s waiting for the cache lock: a living process has held it all that time "
    "(a flash request may be stuck)\n";
constexpr const char *kRecoveredMessage = "The process that held the cache lock died: recovered the lock\n";

// The lock's words in this process's mapping of the region, and what the
// region mends after a dead holder; set once at load time.
CacheLockWords *g_lock = nullptr;
LockRecovery g_recovery = {nullptr, nullptr};

int64_t MonotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

uint32_t LoadSequence(int order) { return __atomic_load_n(&g_lock->sequence, order); }

// The futex calls on the sequence word, shared between processes (not the
// private kind). The time-out is relative. On a 32-bit target the sleep
// takes the 64-bit-time call, which a kernel built without 32-bit time
// compatibility still has; a kernel older than that call answers ENOSYS,
// and the old call (two longs) serves from then on.
struct FutexTimeout {
    long tv_sec;
    long tv_nsec;
};

#if defined(SYS_futex_time64) && !defined(__LP64__)
struct FutexTimeout64 {
    int64_t tv_sec;
    int64_t tv_nsec;
};
bool g_futexTime64Missing = false;
#endif

void SleepOnSequence(uint32_t seen, long ms) {
#if defined(SYS_futex_time64) && !defined(__LP64__)
    if (!__atomic_load_n(&g_futexTime64Missing, __ATOMIC_RELAXED)) {
        const FutexTimeout64 timeout = {ms / 1000, (ms % 1000) * 1000000LL};
        if (syscall(SYS_futex_time64, &g_lock->sequence, FUTEX_WAIT, seen, &timeout, nullptr, 0) == 0 ||
            errno != ENOSYS) {
            return;
        }
        __atomic_store_n(&g_futexTime64Missing, true, __ATOMIC_RELAXED);
    }
#endif
    const FutexTimeout timeout = {ms / 1000, (ms % 1000) * 1000000L};
    syscall(SYS_futex, &g_lock->sequence, FUTEX_WAIT, seen, &timeout, nullptr, 0);
}

void WakeReaders() {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    uint32_t *waiting = &g_lock->readersWaiting;
    if (__atomic_load_n(waiting, __ATOMIC_RELAXED) != 0 && __atomic_exchange_n(waiting, 0u, __ATOMIC_SEQ_CST) != 0) {
        syscall(SYS_futex, &g_lock->sequence, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
}

// The region mends what the dead holder left; the sequence ends even.
void RepairWhatTheDeadLeft(const char *caller) {
    g_recovery.repair(caller);
    if ((LoadSequence(__ATOMIC_RELAXED) & 1u) != 0) EndChange();
}

void RecoverLock(const char *caller) {
    RepairWhatTheDeadLeft(caller);
    const int rc = pthread_mutex_consistent(&g_lock->writer);
    if (rc != 0) NVLOG_AS(caller, "Call to pthread_mutex_consistent failed, rc=%d\n", rc);
    NVLOG_AS(caller, kRecoveredMessage);
}

// glibc's pthread_mutex_trylock of an unrecoverable robust mutex that is
// free takes it, then answers ENOTRECOVERABLE and leaves this thread's id in
// the lock word, where every other taker then waits for it. The word is
// given back as the lock call itself leaves it.
void ReleaseUnrecoverable(pthread_mutex_t *writer) {
#if defined(__GLIBC__)
    auto *word = reinterpret_cast<uint32_t *>(writer);  // __data.__lock, the futex word
    uint32_t own = static_cast<uint32_t>(syscall(SYS_gettid));
    if (__atomic_compare_exchange_n(word, &own, 0u, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
        syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
#else
    (void)writer;
#endif
}

// pthread_mutex_clocklock is taken where the C library has it (glibc 2.30
// and later); the reference is weak, so that the library links and runs
// where it is missing (musl).
#if defined(__GLIBC__)
#pragma weak pthread_mutex_clocklock
#else
extern "C" int pthread_mutex_clocklock(pthread_mutex_t *, clockid_t, const struct timespec *) __attribute__((weak));
#endif

// The blocking lock with a deadline of kLockWaitSeconds. Without
// pthread_mutex_clocklock, pthread_mutex_timedlock waits by the wall clock:
// a clock step during the wait shortens or lengthens it.
int LockWithDeadline(pthread_mutex_t *writer, const char **call) {
    timespec deadline;
    if (&pthread_mutex_clocklock != nullptr) {
        *call = "pthread_mutex_clocklock";
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += kLockWaitSeconds;
        return pthread_mutex_clocklock(writer, CLOCK_MONOTONIC, &deadline);
    }
    *call = "pthread_mutex_timedlock";
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kLockWaitSeconds;
    return pthread_mutex_timedlock(writer, &deadline);
}

// Takes the writer side: tried first, so that a free lock costs what it
// always did; only a wait takes the clock. Any other failure of the try
// goes through the blocking lock once, which says what it is. Reports carry
// the caller's name.
bool TakeWriter(const char *caller) {
    if (g_lock == nullptr) {
        NVLOG_AS(caller, "No cache\n");
        return false;
    }
    pthread_mutex_t *writer = &g_lock->writer;
    const char *call = "pthread_mutex_trylock";
    int rc = pthread_mutex_trylock(writer);
    if (rc == ENOTRECOVERABLE) ReleaseUnrecoverable(writer);
    if (rc != 0 && rc != EOWNERDEAD) rc = LockWithDeadline(writer, &call);
    if (rc == ENOTRECOVERABLE) ReleaseUnrecoverable(writer);
    if (rc == EOWNERDEAD) {
        RecoverLock(caller);
        return true;
    }
    if (rc == ETIMEDOUT) {
        NVLOG_AS(caller, kLockTimeoutMessage, kLockWaitSeconds);
    } else if (rc != 0) {
        NVLOG_AS(caller, "Call to %s failed, rc=%d\n", call, rc);
    } else if (g_recovery.loadCutShort()) {
        // A loader died and the process that recovered its lock could not
        // load again.
        RepairWhatTheDeadLeft(caller);
    }
    return rc == 0;
}

// The wait of WaitForWholeRegion, kept out of the readers' hot path.
__attribute__((noinline, cold)) bool WaitWhileChanging(const char *caller, uint32_t *sequence) {
    uint32_t seen = LoadSequence(__ATOMIC_ACQUIRE);
    for (int spin = 0; (seen & 1u) != 0 && spin < kReaderSpins; ++spin) seen = LoadSequence(__ATOMIC_ACQUIRE);
    const int64_t deadline = (seen & 1u) != 0 ? MonotonicMs() + kLockWaitSeconds * 1000 : 0;
    while ((seen & 1u) != 0) {
        __atomic_store_n(&g_lock->readersWaiting, 1u, __ATOMIC_SEQ_CST);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        seen = LoadSequence(__ATOMIC_ACQUIRE);
        if ((seen & 1u) == 0) break;
        // A writer that ended a change since the flag was set cleared it:
        // set it again, or the next writer would not wake this reader.
        if (__atomic_load_n(&g_lock->readersWaiting, __ATOMIC_SEQ_CST) == 0) continue;
        SleepOnSequence(seen, kReaderSleepMs);
        seen = LoadSequence(__ATOMIC_ACQUIRE);
        if ((seen & 1u) == 0) break;
        RecoverDeadWriter(caller);
        seen = LoadSequence(__ATOMIC_ACQUIRE);
        if ((seen & 1u) != 0 && MonotonicMs() >= deadline) {
            NVLOG_AS(caller, kLockTimeoutMessage, kLockWaitSeconds);
            return false;
        }
    }
    *sequence = seen;
    return true;
}

}  // namespace

void AttachLock(CacheLockWords *words, LockRecovery recovery) {
    g_lock = words;
    g_recovery = recovery;
}

// glibc registers the robust list at thread start; qemu-user refuses the
// call, and glibc still accepts robust mutexes there.
bool RobustListRegistered() {
    void *head = nullptr;
    size_t length = 0;
    return syscall(SYS_get_robust_list, 0, &head, &length) == 0 && head != nullptr;
}

bool HasCache() { return g_lock != nullptr; }

void BeginChange() {
    const uint32_t sequence = LoadSequence(__ATOMIC_RELAXED);
    __atomic_store_n(&g_lock->sequence, sequence + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

void EndChange() {
    const uint32_t sequence = LoadSequence(__ATOMIC_RELAXED);
    __atomic_store_n(&g_lock->sequence, sequence + 1, __ATOMIC_RELEASE);
    WakeReaders();
}

void RecoverDeadWriter(const char *caller) {
    const int rc = pthread_mutex_trylock(&g_lock->writer);
    if (rc == EOWNERDEAD) {
        RecoverLock(caller);
    } else if (rc != 0) {
        return;  // a living writer (EBUSY), or nothing this reader can mend
    } else if (g_recovery.loadCutShort()) {
        RepairWhatTheDeadLeft(caller);
    } else if ((LoadSequence(__ATOMIC_RELAXED) & 1u) != 0) {
        EndChange();  // a free writer side never leaves a change open
    }
    pthread_mutex_unlock(&g_lock->writer);
}

// Gives an even sequence: at once when no writer is changing the region,
// else after a short spin and then sleeps on the sequence (the load takes
// milliseconds). False after kLockWaitSeconds, reported.
bool WaitForWholeRegion(const char *caller, uint32_t *sequence) {
    const uint32_t seen = LoadSequence(__ATOMIC_ACQUIRE);
    if ((seen & 1u) != 0) return WaitWhileChanging(caller, sequence);
    *sequence = seen;
    return true;
}

// True when no writer changed the region since sequence was read: what was
// copied in between is whole.
bool Unchanged(uint32_t sequence) {
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return LoadSequence(__ATOMIC_RELAXED) == sequence;
}

bool NoChangeOpen() { return (LoadSequence(__ATOMIC_ACQUIRE) & 1u) == 0; }

int InitLock(CacheLockWords *lock) {
    lock->sequence = 0;
    lock->readersWaiting = 0;
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) {
        NVLOG("Call to pthread_mutexattr_init failed, rc=%d\n", rc);
        return NVKEEP_ERROR;
    }
    int result = NVKEEP_ERROR;
    if ((rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED)) != 0) {
        NVLOG("Call to pthread_mutexattr_setpshared failed, rc=%d\n", rc);
    } else if ((rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST)) != 0) {
        NVLOG("Call to pthread_mutexattr_setrobust failed, rc=%d\n", rc);
    } else if ((rc = pthread_mutex_init(&lock->writer, &attr)) != 0) {
        NVLOG("Call to pthread_mutex_init failed, rc=%d\n", rc);
    } else {
        result = NVKEEP_OK;
    }
    pthread_mutexattr_destroy(&attr);
    return result;
}

bool ReadLock() {
    if (g_lock == nullptr) {
        NVLOG("No cache\n");
        return false;
    }
    uint32_t sequence;
    return WaitForWholeRegion(__func__, &sequence);
}

bool WriteLock() { return TakeWriter(__func__); }

bool ReadMediumLock() { return TakeWriter("ReadLock"); }

void Unlock() {
    if (g_lock == nullptr) {
        NVLOG("No cache\n");
        return;
    }
    int rc = pthread_mutex_unlock(&g_lock->writer);
    if (rc != 0) NVLOG("Call to pthread_mutex_unlock failed, rc=%d\n", rc);
}

WriterProbe ProbeWriter(int waitMs) {
    WriterProbe probe = {NVKEEP_WRITER_UNKNOWN, 0, false};
    if (g_lock == nullptr) return probe;
    const int64_t started = MonotonicMs();
    for (;;) {
        const int rc = pthread_mutex_trylock(&g_lock->writer);
        probe.waitedMs = static_cast<uint32_t>(MonotonicMs() - started);
        if (rc == EOWNERDEAD) {
            RecoverLock("ReadLock");
            probe.state = NVKEEP_WRITER_RECOVERED;
            probe.taken = true;
            return probe;
        }
        if (rc == 0) {
            probe.state = NVKEEP_WRITER_FREE;
            probe.taken = true;
            return probe;
        }
        if (rc != EBUSY || probe.waitedMs >= static_cast<uint32_t>(waitMs)) break;
        usleep(5000);
    }
    probe.state = NVKEEP_WRITER_HELD;
    return probe;
}

CacheChange::CacheChange() : began_(g_lock != nullptr && (LoadSequence(__ATOMIC_RELAXED) & 1u) == 0) {
    if (began_) BeginChange();
}

CacheChange::~CacheChange() {
    if (began_) EndChange();
}

// The change waiter's side of the sequence word (change_wait.cpp). A
// waiter sleeps on the word as a reader that waits out a change does, and
// raises the same flag, so the writer that ends the next change wakes it.
bool WholeSequence(uint32_t *sequence) {
    if (g_lock == nullptr) {
        NVLOG_AS("NvKeep_WaitForChange", "No cache\n");
        return false;
    }
    return WaitForWholeRegion("NvKeep_WaitForChange", sequence);
}

void SleepWhileSequenceIs(uint32_t seen, long ms) {
    __atomic_store_n(&g_lock->readersWaiting, 1u, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (LoadSequence(__ATOMIC_ACQUIRE) != seen) return;
    // Cleared by a writer since it was set: that writer's change is seen
    // on the next look.
    if (__atomic_load_n(&g_lock->readersWaiting, __ATOMIC_SEQ_CST) == 0) return;
    SleepOnSequence(seen, ms);
}

}  // namespace nvkeep
