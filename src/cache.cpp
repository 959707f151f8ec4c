// SPDX-License-Identifier: MIT
// The shared item cache: creating or attaching the region, its lock, and
// reading and writing single items in it.
#include "cache.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "log.h"
#include "nvkeep.h"
#include "owners.h"

namespace nvkeep {
namespace {

constexpr const char *kLogUnit = "cache";
constexpr const char *kCacheName = "/libnvkeep_cache";
constexpr mode_t kCacheMode = 0660;
constexpr int kReadyWaitSeconds = 10;

// This process's mapping of the region; set once at load time.
SharedCache *g_cache = nullptr;

bool IsDirtyBit(uint32_t dataIndex) {
    return (g_cache->dirty[dataIndex / 32] >> (dataIndex % 32)) & 1u;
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

// The lock is tried first, so that a free lock costs what it always did;
// only a wait takes the clock.
timespec LockDeadline() {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kLockWaitSeconds;
    return deadline;
}

constexpr const char *kLockTimeoutMessage =
    "Timed out after %d s waiting for the cache lock: a process may have died holding it; reboot to recover\n";

enum LockKind { kForReading, kForWriting };

// ReadLock and WriteLock: the lock is tried first, and only when it is held
// elsewhere waited for until the deadline. Reports carry the caller's name.
bool TakeLock(LockKind kind, const char *caller) {
    if (g_cache == nullptr) {
        NVLOG_AS(caller, "No cache\n");
        return false;
    }
    pthread_rwlock_t *lock = &g_cache->lock;
    const bool reading = kind == kForReading;
    int rc = reading ? pthread_rwlock_tryrdlock(lock) : pthread_rwlock_trywrlock(lock);
    if (rc == EBUSY || (reading && rc == EAGAIN)) {
        const timespec deadline = LockDeadline();
        rc = reading ? pthread_rwlock_clockrdlock(lock, CLOCK_MONOTONIC, &deadline)
                     : pthread_rwlock_clockwrlock(lock, CLOCK_MONOTONIC, &deadline);
    }
    if (rc == ETIMEDOUT) {
        NVLOG_AS(caller, kLockTimeoutMessage, kLockWaitSeconds);
    } else if (rc != 0) {
        NVLOG_AS(caller, reading ? "Call to pthread_rwlock_rdlock failed, rc=%d\n"
                                 : "Call to pthread_rwlock_wrlock failed, rc=%d\n",
                 rc);
    }
    return rc == 0;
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

}  // namespace

// Creates the region, or attaches to the one that exists. The object gets
// craft as its group and exactly kCacheMode whatever the umask. The creator
// initialises the lock and loads the items under it; an attacher waits for
// the creator's ready mark.
int OpenCache(Loader loader) {
    gid_t saved = getegid();
    errno = 0;
    const struct group *craft = getgrnam("craft");
    if (craft == nullptr) {
        NVLOG("Call to getgrnam for craft failed, errno=%d\n", errno);
        return NVKEEP_ERROR;
    }
    gid_t craftGid = craft->gr_gid;
    if (setegid(craftGid) != 0) {
        NVLOG("Call to setegid for group %u failed, errno=%d\n", static_cast<unsigned>(craftGid), errno);
        return NVKEEP_ERROR;
    }
    mode_t oldMask = umask(0);
    Descriptor created(shm_open(kCacheName, O_RDWR | O_CREAT | O_EXCL, kCacheMode));
    umask(oldMask);
    if (setegid(saved) != 0) {
        NVLOG("Call to setegid for group %u failed, errno=%d\n", static_cast<unsigned>(saved), errno);
        return NVKEEP_ERROR;
    }
    const bool creator = created.get() >= 0;
    Descriptor attached(creator ? -1 : shm_open(kCacheName, O_RDWR, 0));
    const int fd = creator ? created.get() : attached.get();
    if (fd < 0) {
        NVLOG("Call to shm_open failed, errno=%d\n", errno);
        return NVKEEP_ERROR;
    }
    // An existing region is used only when it is the library's: group
    // craft, mode exactly kCacheMode and the region's size (0 while its
    // creator has not sized it yet). Anyone else could have planted items
    // in it that root would then commit to the flash.
    if (!creator) {
        struct stat region;
        if (fstat(fd, &region) != 0) {
            NVLOG("Call to fstat failed, errno=%d\n", errno);
            return NVKEEP_ERROR;
        }
        if (region.st_gid != craftGid) {
            NVLOG("Refusing %s: its group is %u, not craft (%u)\n", kCacheName,
                  static_cast<unsigned>(region.st_gid), static_cast<unsigned>(craftGid));
            return NVKEEP_ERROR;
        }
        if ((region.st_mode & 07777) != kCacheMode) {
            NVLOG("Refusing %s: its mode is 0%03o, not 0%03o\n", kCacheName,
                  static_cast<unsigned>(region.st_mode & 07777), static_cast<unsigned>(kCacheMode));
            return NVKEEP_ERROR;
        }
        if (region.st_size != 0 && region.st_size != static_cast<off_t>(sizeof(SharedCache))) {
            NVLOG("Refusing %s: its size is %lld, not %u\n", kCacheName, static_cast<long long>(region.st_size),
                  static_cast<unsigned>(sizeof(SharedCache)));
            return NVKEEP_ERROR;
        }
    }

    if (ftruncate(fd, sizeof(SharedCache)) != 0) {
        NVLOG("Call to ftruncate failed, errno=%d\n", errno);
        return NVKEEP_ERROR;
    }
    // Reserve the region's memory now, so that no later access can fault
    // for want of room in /dev/shm (the region is never marked ready then).
    const int reserved = posix_fallocate(fd, 0, sizeof(SharedCache));
    if (reserved != 0) {
        NVLOG("Call to posix_fallocate failed, rc=%d%s\n", reserved,
              reserved == ENOSPC ? " (ENOSPC: /dev/shm is full)" : "");
        return NVKEEP_ERROR;
    }

    void *address = mmap(nullptr, sizeof(SharedCache), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        NVLOG("Call to mmap failed, errno=%d\n", errno);
        return NVKEEP_ERROR;
    }
    g_cache = static_cast<SharedCache *>(address);
    int result = NVKEEP_ERROR;
    if (!creator) {
        if (WaitForReady(g_cache)) {
            result = NVKEEP_OK;
        } else {
            NVLOG("Timed out waiting for initialization to complete\n");
        }
    } else if (InitLock(g_cache) == NVKEEP_OK) {
        bool locked = WriteLock();
        __atomic_store_n(&g_cache->ready, 1u, __ATOMIC_RELEASE);
        int loaded = loader();
        if (locked) Unlock();
        result = loaded < 0 ? NVKEEP_ERROR : NVKEEP_OK;
    }
    if (result != NVKEEP_OK) {
        munmap(g_cache, sizeof(SharedCache));
        g_cache = nullptr;
    }
    return result;
}

int InitLock(SharedCache *cache) {
    pthread_rwlockattr_t attr;
    int rc = pthread_rwlockattr_init(&attr);
    if (rc != 0) {
        NVLOG("Call to pthread_rwlockattr_init failed, rc=%d\n", rc);
        return NVKEEP_ERROR;
    }
    int result = NVKEEP_ERROR;
    if ((rc = pthread_rwlockattr_setpshared(&attr, PTHREAD_PROCESS_SHARED)) != 0) {
        NVLOG("Call to pthread_rwlockattr_setpshared failed, rc=%d\n", rc);
    } else if ((rc = pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP)) != 0) {
        NVLOG("Call to pthread_rwlockattr_setkind_np failed, rc=%d\n", rc);
    } else if ((rc = pthread_rwlock_init(&cache->lock, &attr)) != 0) {
        NVLOG("Call to pthread_rwlock_init failed, rc=%d\n", rc);
    } else {
        result = NVKEEP_OK;
    }
    pthread_rwlockattr_destroy(&attr);
    return result;
}

bool ReadLock() { return TakeLock(kForReading, __func__); }

bool WriteLock() { return TakeLock(kForWriting, __func__); }

void Unlock() {
    if (g_cache == nullptr) {
        NVLOG("No cache\n");
        return;
    }
    int rc = pthread_rwlock_unlock(&g_cache->lock);
    if (rc != 0) NVLOG("Call to pthread_rwlock_unlock failed, rc=%d\n", rc);
}

int ReadCache(uint32_t dataIndex, char *destination, uint32_t size, int *dirty) {
    if (!ItemReachable(dataIndex, __func__)) return NVKEEP_ERROR;
    int result = RetrieveItem(&g_cache->items[dataIndex], destination, size);
    if (result != NVKEEP_OK) {
        NVLOG("Failed to read item %d from cache\n", static_cast<int>(dataIndex));
        return result;
    }
    *dirty = IsDirtyBit(dataIndex) ? 1 : 0;
    return NVKEEP_OK;
}

int WriteCache(uint32_t dataIndex, const char *text) {
    if (!ItemReachable(dataIndex, __func__)) return NVKEEP_ERROR;
    if (geteuid() != 0) {
        NVLOG("Not root, cannot write\n");
        return NVKEEP_ERROR;
    }
    ItemRecord *record = &g_cache->items[dataIndex];
    if (ValidateAndCompareItem(text, record) == 0) return NVKEEP_OK;
    int result = StoreItem(text, record);
    if (result != NVKEEP_OK) {
        NVLOG("Failed to write item %d to cache\n", static_cast<int>(dataIndex));
        return result;
    }
    g_cache->dirty[dataIndex / 32] |= 1u << (dataIndex % 32);
    return NVKEEP_OK;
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
    for (uint32_t i = first; i < last; ++i) g_cache->dirty[i / 32] &= ~(1u << (i % 32));
}

}  // namespace nvkeep
