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
// private kind). The time-out is relative, as two longs: the kernel's own
// form of this call on every target, whatever the width of time_t.
struct FutexTimeout {
    long tv_sec;
    long tv_nsec;
};

void SleepOnSequence(uint32_t seen, long ms) {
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

// The writer side came from a holder that died. It may have died in a
// change: the sequence is made even (and new, so that readers that copied
// meanwhile copy again); records it left half written fail their checksum,
// and the dirty bits it set stay set.
void RecoverLock(const char *caller) {
    const uint32_t sequence = LoadSequence(__ATOMIC_RELAXED);
    if ((sequence & 1u) != 0) EndChange();
    const int rc = pthread_mutex_consistent(&g_cache->lock.writer);
    if (rc != 0) NVLOG_AS(caller, "Call to pthread_mutex_consistent failed, rc=%d\n", rc);
    NVLOG_AS(caller, kRecoveredMessage);
}

// Takes the writer side: tried first, so that a free lock costs what it
// always did; only a wait takes the clock. Reports carry the caller's name.
bool TakeWriter(const char *caller) {
    if (g_cache == nullptr) {
        NVLOG_AS(caller, "No cache\n");
        return false;
    }
    pthread_mutex_t *writer = &g_cache->lock.writer;
    int rc = pthread_mutex_trylock(writer);
    if (rc == EBUSY) {
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += kLockWaitSeconds;
        rc = pthread_mutex_clocklock(writer, CLOCK_MONOTONIC, &deadline);
    }
    if (rc == EOWNERDEAD) {
        RecoverLock(caller);
        return true;
    }
    if (rc == ETIMEDOUT) {
        NVLOG_AS(caller, kLockTimeoutMessage, kLockWaitSeconds);
    } else if (rc != 0) {
        NVLOG_AS(caller, "Call to pthread_mutex_lock failed, rc=%d\n", rc);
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
        if (attempt == 0) NVLOG_AS(kOpenCache, "Removing %s: %s\n", kCacheName, reason);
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

}  // namespace

// Creates the region, or attaches to the one that exists. The object gets
// craft as its group and exactly kCacheMode whatever the umask. The creator
// initialises the lock and loads the items with the writer side held and
// the region marked as changing; an attacher waits for the creator's ready
// mark (its first read then waits for the load).
int OpenCache(Loader loader) {
    gid_t saved = getegid();
    errno = 0;
    const struct group *craft = CraftGroup();
    if (craft == nullptr) {
        NVLOG("Call to getgrnam for craft failed, errno=%d\n", errno);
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
        NVLOG("Call to setegid for group %u failed, errno=%d\n", static_cast<unsigned>(saved), errno);
        if (created.get() >= 0) RemoveCreatedRegion(created.get());
        return NVKEEP_ERROR;
    }
    const bool creator = created.get() >= 0;
    Descriptor attached(creator ? -1 : shm_open(kCacheName, O_RDWR, 0));
    const int fd = creator ? created.get() : attached.get();
    if (fd < 0) {
        // Without craft at all, that is what the caller hears of.
        if (!asCraft) {
            NVLOG("Call to setegid for group %u failed, errno=%d\n", static_cast<unsigned>(craftGid), setegidError);
        } else {
            NVLOG("Call to shm_open failed, errno=%d\n", errno);
        }
        return NVKEEP_ERROR;
    }
    // An existing region is used only when it is the library's: anyone
    // else could have planted items in it that root would then commit to
    // the flash.
    if (!creator && !ExistingRegionUsable(fd, craftGid)) return NVKEEP_ERROR;

    bool ready = false;
    int result = NVKEEP_ERROR;
    if (ftruncate(fd, sizeof(SharedCache)) != 0) {
        NVLOG("Call to ftruncate failed, errno=%d\n", errno);
    } else if (const int reserved = posix_fallocate(fd, 0, sizeof(SharedCache)); reserved != 0) {
        // Reserved now, so that no later access can fault for want of room
        // in /dev/shm.
        NVLOG("Call to posix_fallocate failed, rc=%d%s\n", reserved,
              reserved == ENOSPC ? " (ENOSPC: /dev/shm is full)" : "");
    } else if (void *address = mmap(nullptr, sizeof(SharedCache), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
               address == MAP_FAILED) {
        NVLOG("Call to mmap failed, errno=%d\n", errno);
    } else {
        g_cache = static_cast<SharedCache *>(address);
        if (!creator) {
            ready = WaitForReady(g_cache);
            if (ready) {
                result = NVKEEP_OK;
            } else {
                NVLOG("Timed out waiting for initialization to complete\n");
            }
        } else if (InitLock(g_cache) == NVKEEP_OK) {
            if (!RobustListRegistered()) {
                NVLOG("WARNING: this kernel keeps no robust futex list (errno=%d): the cache lock of a process "
                      "that dies holding it stays taken, and every writer times out until reboot\n",
                      errno);
            }
            // Taken before the region is ready, so that nobody changes it
            // before the load; the load is one change, which readers wait for.
            const bool locked = WriteLock();
            if (locked) BeginChange();
            __atomic_store_n(&g_cache->ready, 1u, __ATOMIC_RELEASE);
            ready = true;
            const int loaded = loader();
            if (locked) {
                EndChange();
                Unlock();
            }
            result = loaded < 0 ? NVKEEP_ERROR : NVKEEP_OK;
        }
        if (result != NVKEEP_OK) {
            munmap(g_cache, sizeof(SharedCache));
            g_cache = nullptr;
        }
    }
    if (creator && !ready) RemoveCreatedRegion(fd);
    return result;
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

int WriteCache(uint32_t dataIndex, const char *text) {
    if (!ItemReachable(dataIndex, __func__)) return NVKEEP_ERROR;
    if (geteuid() != 0) {
        NVLOG("Not root, cannot write\n");
        return NVKEEP_ERROR;
    }
    // Only the holder of the writer side changes records: this one stays
    // as it is while it is compared.
    ItemRecord *record = &g_cache->items[dataIndex];
    if (ValidateAndCompareItem(text, record) == 0) return NVKEEP_OK;
    ItemRecord changed;
    int result = StoreItem(text, &changed);
    if (result != NVKEEP_OK) {
        NVLOG("Failed to write item %d to cache\n", static_cast<int>(dataIndex));
        return result;
    }
    uint32_t *dirtyWord = &g_cache->dirty[dataIndex / 32];
    BeginChange();
    PublishRecord(changed, record);
    __atomic_store_n(dirtyWord, *dirtyWord | 1u << (dataIndex % 32), __ATOMIC_RELAXED);
    EndChange();
    return NVKEEP_OK;
}

void StoreRecordLocked(ItemRecord *record, const ItemRecord &value) {
    if (g_cache == nullptr) {
        *record = value;
        return;
    }
    BeginChange();
    PublishRecord(value, record);
    EndChange();
}

bool HasCache() { return g_cache != nullptr; }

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
    BeginChange();
    for (uint32_t i = first; i < last; ++i) {
        uint32_t *word = &g_cache->dirty[i / 32];
        __atomic_store_n(word, *word & ~(1u << (i % 32)), __ATOMIC_RELAXED);
    }
    EndChange();
}

}  // namespace nvkeep
