// SPDX-License-Identifier: MIT
// The shared region: creating it, or attaching to the one that exists when
// it is the library's own; replacing one that is planted or never made
// ready; loading a new one; and the record of how this process got it.
#include "region.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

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

// ready: 0 while the creator sets the region up, kLoading from the start of
// its load, kLoaded once the loader returned (release stores, acquire
// loads: a process that sees the mark sees what came before it). Tested for
// non-zero wherever a process only needs the region set up.
constexpr uint32_t kLoading = 1;
constexpr uint32_t kLoaded = 2;

// This process's mapping of the region; set once at load time.
SharedCache *g_region = nullptr;
// How this process got it (or why not), for the store report.
RegionOrigin g_origin;
// The region's fillers, given to OpenCache: the loader, and the repair of
// records that a dead writer left half written.
Loader g_loader = nullptr;
Repairer g_repairer = nullptr;

void NoteRegionProblem(int problem, int error) {
    g_origin.origin = NVKEEP_REGION_NONE;
    g_origin.problem = problem;
    g_origin.error = error;
}

uint32_t ReadReady(const SharedCache *region) { return __atomic_load_n(&region->ready, __ATOMIC_ACQUIRE); }

// Waits for the creator to mark the region ready: up to ten one-second sleeps.
bool WaitForReady(const SharedCache *region) {
    for (int sleeps = 0;; ++sleeps) {
        if (ReadReady(region) != 0) return true;
        if (sleeps == kReadyWaitSeconds) return false;
        sleep(1);
    }
}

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
    __atomic_store_n(&g_region->ready, kLoaded, __ATOMIC_RELEASE);
    return loaded;
}

// A loader died in its load, and this process may read every medium.
bool LoadCutShort() { return ReadReady(g_region) == kLoading && geteuid() == 0; }

// The lock's recovery, with the dead holder's writer side taken over. The
// holder that died may have been the loader: then the load runs again, in
// a process that may read every medium. Else it may have died in a change:
// records it left half written fail their checksum and are read again from
// their media, the dirty bits it set stay set.
void RepairWhatTheDeadLeft(const char *caller) {
    if (LoadCutShort()) {
        NVLOG_AS(caller, "The process that loaded the cache died in its load: loading it again\n");
        Load();
        return;
    }
    if (ReadReady(g_region) == kLoading) {
        NVLOG_AS(caller, "The process that loaded the cache died in its load: not root, cannot load it "
                         "again (the next process of root does)\n");
    }
    uint32_t damaged[format::kItemCount];
    uint32_t count = 0;
    for (uint32_t i = 0; i < format::kItemCount; ++i) {
        ItemRecord record;
        CopyRecord(&g_region->items[i], &record);
        if (!IsRecordValid(record) && !Blank(record)) damaged[count++] = i;
    }
    if (count != 0 && g_repairer != nullptr) g_repairer(damaged, count);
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


// Sizes the object, reserves its room and maps it; the lock gets its words.
bool MapRegion(int fd) {
    if (ftruncate(fd, sizeof(SharedCache)) != 0) {
        NVLOG_AS(kOpenCache, "Call to ftruncate failed, errno=%d\n", errno);
        g_origin.error = errno;
        return false;
    }
    // Reserved now, so that no later access can fault for want of room in
    // /dev/shm.
    if (const int reserved = posix_fallocate(fd, 0, sizeof(SharedCache)); reserved != 0) {
        NVLOG_AS(kOpenCache, "Call to posix_fallocate failed, rc=%d%s\n", reserved,
                 reserved == ENOSPC ? " (ENOSPC: /dev/shm is full)" : "");
        NoteRegionProblem(reserved == ENOSPC ? NVKEEP_REGION_NO_ROOM : NVKEEP_REGION_FAILED, reserved);
        return false;
    }
    void *address = mmap(nullptr, sizeof(SharedCache), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        NVLOG_AS(kOpenCache, "Call to mmap failed, errno=%d\n", errno);
        g_origin.error = errno;
        return false;
    }
    g_region = static_cast<SharedCache *>(address);
    AttachLock(&g_region->lock, LockRecovery{LoadCutShort, RepairWhatTheDeadLeft});
    return true;
}

void UnmapRegion() {
    AttachLock(nullptr, LockRecovery{nullptr, nullptr});
    munmap(g_region, sizeof(SharedCache));
    g_region = nullptr;
}

// An attacher waits for the creator's ready mark (its first read then waits
// for the load). Root's attacher that waited in vain removes the region
// (its creator died before marking it) and asks for another try.
bool AttachReady(int fd, bool &tryAgain) {
    if (!WaitForReady(g_region)) {
        NVLOG_AS(kOpenCache, "Timed out waiting for initialization to complete\n");
        NoteRegionProblem(NVKEEP_REGION_NEVER_READY, 0);
        if (geteuid() == 0) {
            NVLOG_AS(kOpenCache, "Removing %s: it was never made ready\n", kCacheName);
            snprintf(g_origin.reason, sizeof g_origin.reason, "it was never made ready");
            RemoveCreatedRegion(fd);
            tryAgain = true;
        }
        return false;
    }
    // A load whose loader died, found by a process that could not load
    // again, is done again by root's next process (a living loader holds
    // the writer side: nothing to do).
    if (geteuid() == 0 && ReadReady(g_region) == kLoading) RecoverDeadWriter(kOpenCache);
    return true;
}

// One try of creating or attaching: the object, trusted when it was there
// already, and mapped. An attacher returns once the region is ready; a
// creator (created) with the region mapped and not set up. An invalid
// descriptor when neither came about; tryAgain after removing a region
// that was never made ready.
Descriptor CreateOrAttachOnce(bool *created, bool &tryAgain) {
    tryAgain = false;
    *created = false;
    gid_t saved = getegid();
    errno = 0;
    const struct group *craft = CraftGroup();
    if (craft == nullptr) {
        NVLOG_AS(kOpenCache, "Call to getgrnam for craft failed, errno=%d\n", errno);
        NoteRegionProblem(NVKEEP_REGION_NO_CRAFT_GROUP, errno);
        return Descriptor();
    }
    gid_t craftGid = craft->gr_gid;
    // Only a creation needs craft as the effective group (the object takes
    // it); a process that is in craft through a supplementary group alone
    // cannot take it, and attaches.
    const bool asCraft = setegid(craftGid) == 0;
    const int setegidError = errno;
    mode_t oldMask = umask(0);
    Descriptor object(asCraft ? CreateRegion(craftGid) : -1);
    umask(oldMask);
    if (asCraft && setegid(saved) != 0) {
        NVLOG_AS(kOpenCache, "Call to setegid for group %u failed, errno=%d\n", static_cast<unsigned>(saved), errno);
        if (object) RemoveCreatedRegion(object.get());
        return Descriptor();
    }
    const bool creator = static_cast<bool>(object);
    if (!creator) object.reset(shm_open(kCacheName, O_RDWR, 0));
    if (!object) {
        // Without craft at all, that is what the caller hears of.
        if (!asCraft) {
            NVLOG_AS(kOpenCache, "Call to setegid for group %u failed, errno=%d\n", static_cast<unsigned>(craftGid),
                     setegidError);
            NoteRegionProblem(NVKEEP_REGION_NOT_PERMITTED, setegidError);
        } else {
            NVLOG_AS(kOpenCache, "Call to shm_open failed, errno=%d\n", errno);
            NoteRegionProblem(errno == EACCES || errno == EPERM ? NVKEEP_REGION_NOT_PERMITTED : NVKEEP_REGION_FAILED,
                              errno);
        }
        return Descriptor();
    }
    // An existing region is used only when it is the library's: anyone
    // else could have planted items in it that root would then commit to
    // the flash.
    if (!creator && !ExistingRegionUsable(object.get(), craftGid)) {
        NoteRegionProblem(g_origin.reason[0] != '\0' ? NVKEEP_REGION_NOT_TRUSTED : NVKEEP_REGION_FAILED, errno);
        if (g_origin.reason[0] != '\0') g_origin.origin = NVKEEP_REGION_REFUSED;
        return Descriptor();
    }
    // Every failure below is one of a system call, unless said otherwise.
    NoteRegionProblem(NVKEEP_REGION_FAILED, 0);
    if (!MapRegion(object.get())) {
        if (creator) RemoveCreatedRegion(object.get());
        return Descriptor();
    }
    if (creator) {
        *created = true;
        return object;
    }
    if (!AttachReady(object.get(), tryAgain)) {
        UnmapRegion();
        return Descriptor();
    }
    g_origin.origin = NVKEEP_REGION_ATTACHED;
    g_origin.problem = NVKEEP_REGION_PROBLEM_NONE;
    g_origin.error = 0;
    return object;
}

Descriptor CreateOrAttach(bool *created) {
    bool tryAgain = false;
    Descriptor object = CreateOrAttachOnce(created, tryAgain);
    return tryAgain ? CreateOrAttachOnce(created, tryAgain) : std::move(object);
}

// The creator initialises the lock and loads the items with the writer
// side held and the region marked as changing, which readers wait for. A
// region whose lock cannot be set up is removed (nobody can be using it);
// one whose load failed stays for the next process.
int LoadNewRegion(int fd) {
    if (InitLock(&g_region->lock) != NVKEEP_OK) {
        UnmapRegion();
        RemoveCreatedRegion(fd);
        return NVKEEP_ERROR;
    }
    if (!RobustListRegistered()) {
        NVLOG_AS(kOpenCache, "WARNING: this kernel keeps no robust futex list (errno=%d): the cache lock of a process "
                 "that dies holding it stays taken, and every writer times out until reboot\n",
                 errno);
    }
    // Taken before the region is ready, so that nobody changes it before
    // the load; the load is one change.
    const bool locked = WriteLock();
    if (locked) BeginChange();
    __atomic_store_n(&g_region->ready, kLoading, __ATOMIC_RELEASE);
    const int loaded = Load();
    if (locked) {
        EndChange();
        Unlock();
    }
    if (loaded < 0) {
        NoteRegionProblem(NVKEEP_REGION_LOAD_FAILED, 0);
        UnmapRegion();
        return NVKEEP_ERROR;
    }
    g_origin.origin = g_origin.reason[0] != '\0' ? NVKEEP_REGION_REPLACED : NVKEEP_REGION_CREATED;
    g_origin.problem = NVKEEP_REGION_PROBLEM_NONE;
    g_origin.error = 0;
    return NVKEEP_OK;
}

}  // namespace

// Creates the region, or attaches to the one that exists; then loads a new
// region. The object gets craft as its group and exactly kCacheMode
// whatever the umask.
int OpenCache(Loader loader, Repairer repairer) {
    g_loader = loader;
    g_repairer = repairer;
    bool created = false;
    const Descriptor object = CreateOrAttach(&created);
    if (!object) return NVKEEP_ERROR;
    return created ? LoadNewRegion(object.get()) : NVKEEP_OK;
}

SharedCache *Region() { return g_region; }

const RegionOrigin &OriginOfRegion() { return g_origin; }

bool RegionLoaded() { return g_region != nullptr && ReadReady(g_region) != 0 && NoChangeOpen(); }

}  // namespace nvkeep
