// SPDX-License-Identifier: MIT
// The nvdata file: items 0..25 as a bare run of 32-byte records in
// "/KelmoDir/nvdata/EEPROM.dat". A commit merges the cache's changes into
// the file's current records and replaces the file as a whole through a
// temporary file and a rename, so that a power cut leaves either the old
// image or the new one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cache.h"
#include "log.h"
#include "nvkeep.h"
#include "owners.h"
#include "tiers.h"

namespace nvkeep {
namespace {

constexpr const char *kLogUnit = "nvdata";
constexpr const char *kNvdataDir = "/KelmoDir/nvdata";
constexpr const char *kNvdataPath = "/KelmoDir/nvdata/EEPROM.dat";
constexpr const char *kNvdataTempPath = "/KelmoDir/nvdata/EEPROM.dat.tmp";
constexpr mode_t kNvdataMode = 0640;

// Makes a rename inside the folder durable; a failure here leaves either
// the old file or the new one, so it is not reported.
void SyncFolder() {
    Descriptor folder(open(kNvdataDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) fsync(folder.get());
}

// Gives the new file the mode and owner of the file it replaces, so that
// the same processes may open it; as root both calls always succeed, and a
// non-root committer's file simply stays its own.
void KeepAccess(int fd, const struct stat &current) {
    if (fchown(fd, current.st_uid, current.st_gid) != 0) {
        // keeps the committer as owner
    }
    fchmod(fd, current.st_mode & 07777);
}

// Whether the cache holds a good record of every item of the range, or a
// new one: then the file's records are not needed.
bool CacheHasEveryRecord(const ItemRecord *items, uint32_t first, uint32_t last) {
    for (uint32_t i = first; i < last; ++i) {
        if (!IsItemDirty(i) && !IsRecordValid(items[i])) return false;
    }
    return true;
}

// The file's current records, for the records the cache never had (a
// shorter file gives zero records for the rest). Without a file the cache's
// records are the base. False when the file is there but cannot be read
// while the cache lacks some of its records: writing over it could replace
// records the cache never had.
bool ReadBase(const ItemRecord *items, uint32_t first, uint32_t last, uint8_t *base) {
    const uint32_t length = RangeBytes(first, last);
    Descriptor file(open(kNvdataPath, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0 && errno == ENOENT) {
        memcpy(base, items + first, length);
        return true;
    }
    ssize_t got = file.get() < 0 ? -1 : read(file.get(), base, length);
    if (got < 0) {
        const int error = errno;
        if (CacheHasEveryRecord(items, first, last)) {
            memcpy(base, items + first, length);
            return true;
        }
        NVLOG("Cannot read %s, errno=%d: items %u..%u not written\n", kNvdataPath, error, first, last - 1);
        return false;
    }
    memset(base + got, 0, length - static_cast<size_t>(got));
    return true;
}

}  // namespace

int OpenNvdata(int32_t length) {
    int fd = open(kNvdataPath, O_RDWR | O_CREAT | O_CLOEXEC, kNvdataMode);
    if (fd < 0) {
        NVLOG("Failed to open %s, errno=%d\n", kNvdataPath, errno);
        return -1;
    }
    if (ftruncate(fd, length) != 0) {
        NVLOG("Call to ftruncate() failed, errno=%d\n", errno);
        close(fd);
        return -1;
    }
    return fd;
}

int ReadNvdata(ItemRecord *items, uint32_t first, uint32_t last) {
    uint32_t length = RangeBytes(first, last);
    Descriptor file(OpenNvdata(static_cast<int32_t>(length)));
    if (file.get() < 0) return NVKEEP_ERROR;
    ssize_t got = read(file.get(), items + first, length);
    if (got < 0) {
        NVLOG("Call to read failed, errno=%d\n", errno);
        return NVKEEP_ERROR;
    }
    if (static_cast<size_t>(got) < length) {
        NVLOG("Short read (%d)\n", -1);
        return NVKEEP_ERROR;
    }
    return NVKEEP_OK;
}

// Merges the cache's changes into the file's records, writes them to a
// temporary file, makes it durable and renames it over the nvdata file: a
// power cut leaves the old image or the new one. A new file gets 0640 less
// the umask; an existing one keeps its mode.
int WriteNvdata(ItemRecord *items, uint32_t first, uint32_t last) {
    uint32_t length = RangeBytes(first, last);
    HeapArray<uint8_t> image = Allocate<uint8_t>(length);
    if (!image || !ReadBase(items, first, last, image.get())) return NVKEEP_ERROR;
    const uint32_t repaired = MergeIntoImage(items, first, last, image.get(), MergeBase::kCacheRecords);
    if (repaired != 0) NVLOG("Recovered %u cache records with a bad checksum from %s\n", repaired, kNvdataPath);

    struct stat current;
    bool haveCurrent = stat(kNvdataPath, &current) == 0;
    unlink(kNvdataTempPath);  // a leftover of an interrupted commit

    int result = NVKEEP_ERROR;
    {
        Descriptor temp(open(kNvdataTempPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNvdataMode));
        if (temp.get() < 0) {
            NVLOG("Failed to open %s, errno=%d\n", kNvdataTempPath, errno);
            return NVKEEP_ERROR;
        }
        if (haveCurrent) KeepAccess(temp.get(), current);
        ssize_t written = write(temp.get(), image.get(), length);
        if (written < 0) {
            NVLOG("Call to write failed, errno=%d\n", errno);
        } else if (static_cast<size_t>(written) < length) {
            NVLOG("Short write (%d)\n", -1);
        } else if (fsync(temp.get()) != 0) {
            NVLOG("Call to fsync failed, errno=%d\n", errno);
        } else {
            result = NVKEEP_OK;
        }
    }
    if (result == NVKEEP_OK && rename(kNvdataTempPath, kNvdataPath) != 0) {
        NVLOG("Call to rename failed, errno=%d\n", errno);
        result = NVKEEP_ERROR;
    }
    if (result != NVKEEP_OK) {
        unlink(kNvdataTempPath);
        return result;
    }
    SyncFolder();
    return NVKEEP_OK;
}

int ClearNvdata() {
    if (unlink(kNvdataPath) == 0 || errno == ENOENT) return NVKEEP_OK;
    NVLOG("Call to unlink failed, errno=%d\n", errno);
    return NVKEEP_ERROR;
}

}  // namespace nvkeep

extern "C" int NvKeep_Clear_Nvdata(void) {
    nvkeep::CacheLock lock(nvkeep::CacheLock::kWrite);
    if (lock.Failed()) return NVKEEP_ERROR;
    return nvkeep::ClearNvdata();
}
