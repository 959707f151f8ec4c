// SPDX-License-Identifier: MIT
// The shared item cache: creating or attaching the region, its lock, and
// reading and writing single items in it.
#include "cache.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "craft_group.h"
#include "log.h"
#include "nvkeep.h"
#include "owners.h"

namespace nvkeep {
namespace {

constexpr const char *kLogUnit = "cache";
constexpr const char *kCacheName = "/libnvkeep_cache";
constexpr const char *kCachePath = "/dev/shm/libnvkeep_cache";  // where shm_open keeps it
constexpr mode_t kCacheMode = 0660;
constexpr int kReadyWaitSeconds = 10;
// A region of size 0 is one whose creator has not sized it yet; a living
// creator does so at once.
constexpr int kSizeWaitMs = 200;
// A reader that finds the region changing spins this often before it
// sleeps, and looks after each sleep of at most kReaderSleepMs whether the
// writer died in its change.
constexpr int kReaderSpins = 100;
constexpr long kReaderSleepMs = 20;

constexpr const char *kLockTimeoutMessage =
    "Timed out after %d s waiting for the cache lock: a living process has held it all that time "
    "(a flash request may be stuck)\n";
constexpr const char *kRecoveredMessage = "The process that held the cache lock died: recovered the lock\n";

// This process's mapping of the region; set once at load time.
SharedCache *g_cache = nullptr;
// How this process got it (or why not), for the store report.
RegionOrigin g_origin;

void NoteRegionProblem(int problem, int error) {
    g_origin.origin = NVKEEP_REGION_NONE;
    g_origin.problem = problem;
    g_origin.error = error;
}

bool IsDirtyBit(uint32_t dataIndex) {
    return (__atomic_load_n(&g_cache->dirty[dataIndex / 32], __ATOMIC_RELAXED) >> (dataIndex % 32)) & 1u;
}

uint32_t ReadReady(const SharedCache *cache) { return __atomic_load_n(&cache->ready, __ATOMIC_ACQUIRE); }

// Waits for the creator to mark the region ready: up to ten one-second sleeps.
bool WaitForReady(const SharedCache *cache) {
    for (int sleeps = 0;; ++sleeps) {
        if (ReadReady(cache) != 0) return true;
        if (sleeps == kReadyWaitSeconds) return false;
        sleep(1);
    }
}

int64_t MonotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The kernel frees a dead thread's robust mutexes only when the thread has
// registered its robust list (glibc does so at start); qemu-user refuses
// the call, and glibc still accepts robust mutexes there.
bool RobustListRegistered() {
    void *head = nullptr;
    size_t length = 0;
    return syscall(SYS_get_robust_list, 0, &head, &length) == 0 && head != nullptr;
}

uint32_t LoadSequence(int order) { return __atomic_load_n(&g_cache->lock.sequence, order); }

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
        if (syscall(SYS_futex_time64, &g_cache->lock.sequence, FUTEX_WAIT, seen, &timeout, nullptr, 0) == 0 ||
            errno != ENOSYS) {
            return;
        }
        __atomic_store_n(&g_futexTime64Missing, true, __ATOMIC_RELAXED);
    }
#endif
    const FutexTimeout timeout = {ms / 1000, (ms % 1000) * 1000000L};
    syscall(SYS_futex, &g_cache->lock.sequence, FUTEX_WAIT, seen, &timeout, nullptr, 0);
}

void WakeReaders() {
    // The full fence between the store of the even sequence and this load
    // pairs with the reader's between its flag and its look at the
    // sequence: one of the two always sees the other's store.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    uint32_t *waiting = &g_cache->lock.readersWaiting;
    if (__atomic_load_n(waiting, __ATOMIC_RELAXED) != 0 && __atomic_exchange_n(waiting, 0u, __ATOMIC_SEQ_CST) != 0) {
        syscall(SYS_futex, &g_cache->lock.sequence, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
}

// Records and dirty words are copied and changed a 32-bit word at a time,
// as atomics: readers copy while writers change (the sequence says when to
// copy again), and 32 bits is the widest the phone moves whole.
constexpr size_t kRecordWords = sizeof(ItemRecord) / sizeof(uint32_t);
using RecordWord = uint32_t __attribute__((may_alias));

// Word for word into the destination: a copy through a buffer would be
// read back wider than it was written, which stalls the reader.
void CopyRecord(const ItemRecord *from, ItemRecord *to) {
    const auto *source = reinterpret_cast<const RecordWord *>(from);
    auto *target = reinterpret_cast<RecordWord *>(to);
    for (size_t i = 0; i < kRecordWords; ++i) target[i] = __atomic_load_n(&source[i], __ATOMIC_RELAXED);
}

void PublishRecord(const ItemRecord &from, ItemRecord *to) {
    const auto *source = reinterpret_cast<const RecordWord *>(&from);
    auto *target = reinterpret_cast<RecordWord *>(to);
    for (size_t i = 0; i < kRecordWords; ++i) __atomic_store_n(&target[i], source[i], __ATOMIC_RELAXED);
}

// A writer's change of records and bitmap, with the writer side held. The
// release fence makes the odd sequence visible before any changed word.
void BeginChange() {
    const uint32_t sequence = LoadSequence(__ATOMIC_RELAXED);
    __atomic_store_n(&g_cache->lock.sequence, sequence + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

void EndChange() {
    const uint32_t sequence = LoadSequence(__ATOMIC_RELAXED);
    __atomic_store_n(&g_cache->lock.sequence, sequence + 1, __ATOMIC_RELEASE);
    WakeReaders();
}

// ready: 0 while the creator sets the region up, kLoading from the start of
// its load, kLoaded once the loader returned. Tested for non-zero wherever
// a process only needs the region set up.
constexpr uint32_t kLoading = 1;
constexpr uint32_t kLoaded = 2;

// The region's fillers, given to OpenCache: the loader, and the repair of
// records that a dead writer left half written.
Loader g_loader = nullptr;
Repairer g_repairer = nullptr;

// A record that no write touched since the load: all zeros where nothing
// was loaded, all ones from an erased medium. Neither is a torn write.
bool Blank(const ItemRecord &record) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(&record);
    for (size_t i = 1; i < sizeof record; ++i) {
        if (bytes[i] != bytes[0]) return false;
    }
    return bytes[0] == 0 || bytes[0] == 0xff;
}

// Runs the loader as one change (or inside the change open already) and
// marks the load finished; the loader's result.
int Load() {
    CacheChange change;
    const int loaded = g_loader();
    __atomic_store_n(&g_cache->ready, kLoaded, __ATOMIC_RELEASE);
    return loaded;
}

// The holder that died may have been the loader: then the load runs again,
// in a process that may read every medium. Else it may have died in a
// change: records it left half written fail their checksum and are read
// again from their media, the dirty bits it set stay set. Either way the
// sequence ends even (and new, so that readers that copied meanwhile copy
// again).
void RepairWhatTheDeadLeft(const char *caller) {
    if (__atomic_load_n(&g_cache->ready, __ATOMIC_ACQUIRE) == kLoading && geteuid() == 0) {
        NVLOG_AS(caller, "The process that loaded the cache died in its load: loading it again\n");
        Load();
    } else {
        if (__atomic_load_n(&g_cache->ready, __ATOMIC_ACQUIRE) == kLoading) {
            NVLOG_AS(caller, "The process that loaded the cache died in its load: not root, cannot load it "
                             "again (the next process of root does)\n");
        }
        uint32_t damaged[kItemCount];
        uint32_t count = 0;
        for (uint32_t i = 0; i < kItemCount; ++i) {
            ItemRecord record;
            CopyRecord(&g_cache->items[i], &record);
            if (!IsRecordValid(record) && !Blank(record)) damaged[count++] = i;
        }
        if (count != 0 && g_repairer != nullptr) g_repairer(damaged, count);
    }
    if ((LoadSequence(__ATOMIC_RELAXED) & 1u) != 0) EndChange();
}

void RecoverLock(const char *caller) {
    RepairWhatTheDeadLeft(caller);
    const int rc = pthread_mutex_consistent(&g_cache->lock.writer);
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
    if (g_cache == nullptr) {
        NVLOG_AS(caller, "No cache\n");
        return false;
    }
    pthread_mutex_t *writer = &g_cache->lock.writer;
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
    } else if (__atomic_load_n(&g_cache->ready, __ATOMIC_ACQUIRE) == kLoading && geteuid() == 0) {
        // A loader died and the process that recovered its lock could not
        // load again.
        RepairWhatTheDeadLeft(caller);
    }
    return rc == 0;
}

// A reader found the region changing for a while: if the writer died in
// its change, the reader takes over its writer side and recovers it.
void RecoverDeadWriter(const char *caller) {
    const int rc = pthread_mutex_trylock(&g_cache->lock.writer);
    if (rc == EOWNERDEAD) {
        RecoverLock(caller);
    } else if (rc != 0) {
        return;  // a living writer (EBUSY), or nothing this reader can mend
    } else if (__atomic_load_n(&g_cache->ready, __ATOMIC_ACQUIRE) == kLoading && geteuid() == 0) {
        RepairWhatTheDeadLeft(caller);
    } else if ((LoadSequence(__ATOMIC_RELAXED) & 1u) != 0) {
        EndChange();  // a free writer side never leaves a change open
    }
    pthread_mutex_unlock(&g_cache->lock.writer);
}

// The wait of WaitForWholeRegion, kept out of the readers' hot path.
__attribute__((noinline, cold)) bool WaitWhileChanging(const char *caller, uint32_t *sequence) {
    uint32_t seen = LoadSequence(__ATOMIC_ACQUIRE);
    for (int spin = 0; (seen & 1u) != 0 && spin < kReaderSpins; ++spin) seen = LoadSequence(__ATOMIC_ACQUIRE);
    const int64_t deadline = (seen & 1u) != 0 ? MonotonicMs() + kLockWaitSeconds * 1000 : 0;
    while ((seen & 1u) != 0) {
        __atomic_store_n(&g_cache->lock.readersWaiting, 1u, __ATOMIC_SEQ_CST);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        seen = LoadSequence(__ATOMIC_ACQUIRE);
        if ((seen & 1u) == 0) break;
        // A writer that ended a change since the flag was set cleared it:
        // set it again, or the next writer would not wake this reader.
        if (__atomic_load_n(&g_cache->lock.readersWaiting, __ATOMIC_SEQ_CST) == 0) continue;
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

// Gives an even sequence: at once when no writer is changing the region,
// else after a short spin and then sleeps on the sequence (the load takes
// milliseconds). False after kLockWaitSeconds, reported.
inline bool WaitForWholeRegion(const char *caller, uint32_t *sequence) {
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

// ReadCache and WriteCache: the region is there and holds the item. Reports
// carry the caller's name.
bool ItemReachable(uint32_t dataIndex, const char *caller) {
    if (g_cache == nullptr) {
        NVLOG_AS(caller, "No cache\n");
        return false;
    }
    if (dataIndex >= kItemCount) {
        NVLOG_AS(caller, "Index %u is out of range\n", dataIndex);
        return false;
    }
    return true;
}

// OpenCache's helpers report in its name.
constexpr const char *kOpenCache = "OpenCache";

// Why the entry at the region's name is not one the library made, or
// nullptr when it may be: the library's regions are regular files of group
// craft with mode kCacheMode and of the region's size (0 for a moment while
// their creator sizes them). The group stands for the owner: only root and
// members of craft can give a file that group.
const char *Untrusted(const struct stat &entry, gid_t craftGid, char *reason, size_t size) {
    if (!S_ISREG(entry.st_mode)) {
        snprintf(reason, size, "it is not a regular file");
    } else if (entry.st_gid != craftGid) {
        snprintf(reason, size, "its group is %u, not craft (%u)", static_cast<unsigned>(entry.st_gid),
                 static_cast<unsigned>(craftGid));
    } else if ((entry.st_mode & 07777) != kCacheMode) {
        snprintf(reason, size, "its mode is 0%03o, not 0%03o", static_cast<unsigned>(entry.st_mode & 07777),
                 static_cast<unsigned>(kCacheMode));
    } else if (entry.st_size != 0 && entry.st_size != static_cast<off_t>(sizeof(SharedCache))) {
        snprintf(reason, size, "its size is %lld, not %u", static_cast<long long>(entry.st_size),
                 static_cast<unsigned>(sizeof(SharedCache)));
    } else {
        return nullptr;
    }
    return reason;
}

// Creates the object exclusively (shm_open never follows a link there).
// Root first clears an entry at the name that the library did not make:
// anyone could have planted it before the first load of the boot. Such an
// entry is removed, or renamed aside when it cannot be (a directory with
// entries), and the exclusive create is tried again, as long as somebody
// keeps planting one.
int CreateRegion(gid_t craftGid) {
    for (unsigned attempt = 0;; ++attempt) {
        const int fd = shm_open(kCacheName, O_RDWR | O_CREAT | O_EXCL, kCacheMode);
        if (fd >= 0 || errno != EEXIST || geteuid() != 0) return fd;
        struct stat entry;
        char reason[96];
        if (lstat(kCachePath, &entry) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile: try again
            errno = EEXIST;
            return -1;
        }
        if (Untrusted(entry, craftGid, reason, sizeof reason) == nullptr) {
            errno = EEXIST;
            return -1;
        }
        if (attempt == 0) {
            NVLOG_AS(kOpenCache, "Removing %s: %s\n", kCacheName, reason);
            snprintf(g_origin.reason, sizeof g_origin.reason, "%s", reason);
        }
        if ((S_ISDIR(entry.st_mode) ? rmdir(kCachePath) : unlink(kCachePath)) == 0 || errno == ENOENT) continue;
        char aside[64];
        snprintf(aside, sizeof aside, "%s.untrusted.%ld.%u", kCachePath, static_cast<long>(getpid()), attempt);
        if (rename(kCachePath, aside) != 0 && errno != ENOENT) {
            NVLOG_AS(kOpenCache, "Call to rename failed, errno=%d\n", errno);
            errno = EEXIST;
            return -1;
        }
    }
}

// An attacher's test of the existing object: the library's own, and sized.
// A size of 0 is waited for briefly (its creator sizes it at once), then
// refused like any other wrong size.
bool ExistingRegionUsable(int fd, gid_t craftGid) {
    struct stat region;
    for (int waited = 0;; ++waited) {
        if (fstat(fd, &region) != 0) {
            NVLOG_AS(kOpenCache, "Call to fstat failed, errno=%d\n", errno);
            return false;
        }
        if (region.st_size != 0 || waited == kSizeWaitMs) break;
        usleep(1000);
    }
    char reason[96];
    if (Untrusted(region, craftGid, reason, sizeof reason) == nullptr) {
        if (region.st_size != 0) return true;
        snprintf(reason, sizeof reason, "its size is 0, not %u", static_cast<unsigned>(sizeof(SharedCache)));
    }
    NVLOG_AS(kOpenCache, "Refusing %s: %s\n", kCacheName, reason);
    snprintf(g_origin.reason, sizeof g_origin.reason, "%s", reason);
    return false;
}

// A creator that fails before the region is ready removes it: nobody can
// be using an unready region, and the next process can then try again.
// Only the object this process made goes (the name may have been taken
// over since).
void RemoveCreatedRegion(int fd) {
    struct stat created, named;
    if (fstat(fd, &created) == 0 && lstat(kCachePath, &named) == 0 && created.st_dev == named.st_dev &&
        created.st_ino == named.st_ino) {
        shm_unlink(kCacheName);
    }
}

// One try of OpenCache. Root's attacher that waited in vain for the ready
// mark removes the region (its creator died before marking it) and asks
// for another try, which creates and loads a new one.
int OpenRegion(bool &tryAgain) {
    tryAgain = false;
    gid_t saved = getegid();
    errno = 0;
    const struct group *craft = CraftGroup();
    if (craft == nullptr) {
        NVLOG_AS(kOpenCache, "Call to getgrnam for craft failed, errno=%d\n", errno);
        NoteRegionProblem(NVKEEP_REGION_NO_CRAFT_GROUP, errno);
        return NVKEEP_ERROR;
    }
    gid_t craftGid = craft->gr_gid;
    // Only a creation needs craft as the effective group (the object takes
    // it); a process that is in craft through a supplementary group alone
    // cannot take it, and attaches.
    const bool asCraft = setegid(craftGid) == 0;
    const int setegidError = errno;
    mode_t oldMask = umask(0);
    Descriptor created(asCraft ? CreateRegion(craftGid) : -1);
    umask(oldMask);
    if (asCraft && setegid(saved) != 0) {
        NVLOG_AS(kOpenCache, "Call to setegid for group %u failed, errno=%d\n", static_cast<unsigned>(saved), errno);
        if (created.get() >= 0) RemoveCreatedRegion(created.get());
        return NVKEEP_ERROR;
    }
    const bool creator = created.get() >= 0;
    Descriptor attached(creator ? -1 : shm_open(kCacheName, O_RDWR, 0));
    const int fd = creator ? created.get() : attached.get();
    if (fd < 0) {
        // Without craft at all, that is what the caller hears of.
        if (!asCraft) {
            NVLOG_AS(kOpenCache, "Call to setegid for group %u failed, errno=%d\n", static_cast<unsigned>(craftGid), setegidError);
            NoteRegionProblem(NVKEEP_REGION_NOT_PERMITTED, setegidError);
        } else {
            NVLOG_AS(kOpenCache, "Call to shm_open failed, errno=%d\n", errno);
            NoteRegionProblem(errno == EACCES || errno == EPERM ? NVKEEP_REGION_NOT_PERMITTED : NVKEEP_REGION_FAILED, errno);
        }
        return NVKEEP_ERROR;
    }
    // An existing region is used only when it is the library's: anyone
    // else could have planted items in it that root would then commit to
    // the flash.
    if (!creator && !ExistingRegionUsable(fd, craftGid)) {
        NoteRegionProblem(g_origin.reason[0] != '\0' ? NVKEEP_REGION_NOT_TRUSTED : NVKEEP_REGION_FAILED, errno);
        if (g_origin.reason[0] != '\0') g_origin.origin = NVKEEP_REGION_REFUSED;
        return NVKEEP_ERROR;
    }
    // Every failure below is one of a system call, unless said otherwise.
    NoteRegionProblem(NVKEEP_REGION_FAILED, 0);

    bool ready = false;
    int result = NVKEEP_ERROR;
    if (ftruncate(fd, sizeof(SharedCache)) != 0) {
        NVLOG_AS(kOpenCache, "Call to ftruncate failed, errno=%d\n", errno);
        g_origin.error = errno;
    } else if (const int reserved = posix_fallocate(fd, 0, sizeof(SharedCache)); reserved != 0) {
        // Reserved now, so that no later access can fault for want of room
        // in /dev/shm.
        NVLOG_AS(kOpenCache, "Call to posix_fallocate failed, rc=%d%s\n", reserved,
              reserved == ENOSPC ? " (ENOSPC: /dev/shm is full)" : "");
        NoteRegionProblem(reserved == ENOSPC ? NVKEEP_REGION_NO_ROOM : NVKEEP_REGION_FAILED, reserved);
    } else if (void *address = mmap(nullptr, sizeof(SharedCache), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
               address == MAP_FAILED) {
        NVLOG_AS(kOpenCache, "Call to mmap failed, errno=%d\n", errno);
        g_origin.error = errno;
    } else {
        g_cache = static_cast<SharedCache *>(address);
        if (!creator) {
            ready = WaitForReady(g_cache);
            if (ready) {
                // A load whose loader died, found by a process that could
                // not load again, is done again by root's next process (a
                // living loader holds the writer side: nothing to do).
                if (geteuid() == 0 && ReadReady(g_cache) == kLoading) RecoverDeadWriter(kOpenCache);
                result = NVKEEP_OK;
            } else {
                NVLOG_AS(kOpenCache, "Timed out waiting for initialization to complete\n");
                NoteRegionProblem(NVKEEP_REGION_NEVER_READY, 0);
                if (geteuid() == 0) {
                    NVLOG_AS(kOpenCache, "Removing %s: it was never made ready\n", kCacheName);
                    snprintf(g_origin.reason, sizeof g_origin.reason, "it was never made ready");
                    RemoveCreatedRegion(fd);
                    tryAgain = true;
                }
            }
        } else if (InitLock(g_cache) == NVKEEP_OK) {
            if (!RobustListRegistered()) {
                NVLOG_AS(kOpenCache, "WARNING: this kernel keeps no robust futex list (errno=%d): the cache lock of a process "
                      "that dies holding it stays taken, and every writer times out until reboot\n",
                      errno);
            }
            // Taken before the region is ready, so that nobody changes it
            // before the load; the load is one change, which readers wait for.
            const bool locked = WriteLock();
            if (locked) BeginChange();
            __atomic_store_n(&g_cache->ready, kLoading, __ATOMIC_RELEASE);
            ready = true;
            const int loaded = Load();
            if (locked) {
                EndChange();
                Unlock();
            }
            result = loaded < 0 ? NVKEEP_ERROR : NVKEEP_OK;
            if (loaded < 0) NoteRegionProblem(NVKEEP_REGION_LOAD_FAILED, 0);
        }
        if (result != NVKEEP_OK) {
            munmap(g_cache, sizeof(SharedCache));
            g_cache = nullptr;
        }
    }
    if (creator && !ready) RemoveCreatedRegion(fd);
    if (result == NVKEEP_OK) {
        g_origin.origin = !creator                     ? NVKEEP_REGION_ATTACHED
                          : g_origin.reason[0] != '\0' ? NVKEEP_REGION_REPLACED
                                                       : NVKEEP_REGION_CREATED;
        g_origin.problem = NVKEEP_REGION_PROBLEM_NONE;
        g_origin.error = 0;
    }
    return result;
}

}  // namespace

// Creates the region, or attaches to the one that exists. The object gets
// craft as its group and exactly kCacheMode whatever the umask. The creator
// initialises the lock and loads the items with the writer side held and
// the region marked as changing; an attacher waits for the creator's ready
// mark (its first read then waits for the load).
int OpenCache(Loader loader, Repairer repairer) {
    g_loader = loader;
    g_repairer = repairer;
    bool tryAgain = false;
    const int result = OpenRegion(tryAgain);
    return tryAgain ? OpenRegion(tryAgain) : result;
}

int InitLock(SharedCache *cache) {
    CacheLockWords *lock = &cache->lock;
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
    if (g_cache == nullptr) {
        NVLOG("No cache\n");
        return false;
    }
    uint32_t sequence;
    return WaitForWholeRegion(__func__, &sequence);
}

bool WriteLock() { return TakeWriter(__func__); }

bool ReadMediumLock() { return TakeWriter("ReadLock"); }

void Unlock() {
    if (g_cache == nullptr) {
        NVLOG("No cache\n");
        return;
    }
    int rc = pthread_mutex_unlock(&g_cache->lock.writer);
    if (rc != 0) NVLOG("Call to pthread_mutex_unlock failed, rc=%d\n", rc);
}

bool CopyItems(const uint32_t *indexes, uint32_t count, ItemCopy *copies) {
    if (g_cache == nullptr) return false;
    for (;;) {
        uint32_t sequence;
        if (!WaitForWholeRegion("ReadCache", &sequence)) return false;
        for (uint32_t i = 0; i < count; ++i) {
            CopyRecord(&g_cache->items[indexes[i]], &copies[i].record);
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
        differs[prepared] = ValidateAndCompareItem(texts[prepared], &g_cache->items[dataIndex]) != 0;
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
        uint32_t *dirtyWord = &g_cache->dirty[dataIndex / 32];
        __atomic_store_n(dirtyWord, *dirtyWord | 1u << (dataIndex % 32), __ATOMIC_RELAXED);
        PublishRecord(changed[i], &g_cache->items[dataIndex]);
    }
    return result;
}

int WriteCache(uint32_t dataIndex, const char *text) { return WriteCacheItems(&dataIndex, &text, 1); }

void StoreRecordLocked(ItemRecord *record, const ItemRecord &value) {
    if (g_cache == nullptr) {
        *record = value;
        return;
    }
    CacheChange change;
    PublishRecord(value, record);
}

bool HasCache() { return g_cache != nullptr; }

const RegionOrigin &OriginOfRegion() { return g_origin; }

bool RegionLoaded() {
    return g_cache != nullptr && ReadReady(g_cache) != 0 && (LoadSequence(__ATOMIC_ACQUIRE) & 1u) == 0;
}

WriterProbe ProbeWriter(int waitMs) {
    WriterProbe probe = {NVKEEP_WRITER_UNKNOWN, 0, false};
    if (g_cache == nullptr) return probe;
    const int64_t started = MonotonicMs();
    for (;;) {
        const int rc = pthread_mutex_trylock(&g_cache->lock.writer);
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

ItemRecord *CacheItems() { return g_cache->items; }

int IsItemDirty(uint32_t dataIndex) {
    if (dataIndex >= kItemCount) return 0;
    return IsDirtyBit(dataIndex) ? 1 : 0;
}

int IsRangeDirty(uint32_t first, uint32_t last) {
    if (last > kItemCount) last = kItemCount;
    for (uint32_t i = first; i < last; ++i) {
        if (IsDirtyBit(i)) return 1;
    }
    return 0;
}

void ClearDirtyRange(uint32_t first, uint32_t last) {
    if (last > kItemCount) last = kItemCount;
    if (first >= last) return;
    CacheChange change;
    for (uint32_t i = first; i < last; ++i) {
        uint32_t *word = &g_cache->dirty[i / 32];
        __atomic_store_n(word, *word & ~(1u << (i % 32)), __ATOMIC_RELAXED);
    }
}

CacheChange::CacheChange() : began_(g_cache != nullptr && (LoadSequence(__ATOMIC_RELAXED) & 1u) == 0) {
    if (began_) BeginChange();
}

CacheChange::~CacheChange() {
    if (began_) EndChange();
}

// The change waiter's side of the sequence word (change_wait.cpp). A
// waiter sleeps on the word as a reader that waits out a change does, and
// raises the same flag, so the writer that ends the next change wakes it.
bool WholeSequence(uint32_t *sequence) {
    if (g_cache == nullptr) {
        NVLOG_AS("NvKeep_WaitForChange", "No cache\n");
        return false;
    }
    return WaitForWholeRegion("NvKeep_WaitForChange", sequence);
}

void SleepWhileSequenceIs(uint32_t seen, long ms) {
    __atomic_store_n(&g_cache->lock.readersWaiting, 1u, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (LoadSequence(__ATOMIC_ACQUIRE) != seen) return;
    // Cleared by a writer since it was set: that writer's change is seen
    // on the next look.
    if (__atomic_load_n(&g_cache->lock.readersWaiting, __ATOMIC_SEQ_CST) == 0) return;
    SleepOnSequence(seen, ms);
}

}  // namespace nvkeep
