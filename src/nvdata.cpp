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
#include "durable_file.h"
#include "log.h"
#include "nvkeep.h"
#include "owners.h"
#include "tiers.h"

namespace nvkeep {
namespace {

constexpr const char *kLogUnit = "nvdata";
constexpr const char *kNvdataPath = kNvdataFilePath;
constexpr const char *kNvdataTempPath = "/KelmoDir/nvdata/EEPROM.dat.tmp";
constexpr mode_t kNvdataMode = 0640;
constexpr DurableFile kNvdataFile = {kNvdataPath, kNvdataTempPath, kNvdataDir};

// Whether the cache holds a good record of every item of the range, or a
// new one: then the file's records are not needed.
bool CacheHasEveryRecord(const ItemRecord *items, uint32_t first, uint32_t last) {
    for (uint32_t i = first; i < last; ++i) {
        if (!IsItemDirty(i) && !IsRecordValid(items[i])) return false;
    }
    return true;
}

// A regular file with no other name (its owner and mode are kept: a
// commit writes them on).
bool PlainFile(int fd) {
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1;
}

// The file's current records, for the records the cache never had (a
// shorter file gives zero records for the rest). Without a file the cache's
// records are the base. False when the file is there but cannot be read
// while the cache lacks some of its records: writing over it could replace
// records the cache never had.
bool ReadBase(const ItemRecord *items, uint32_t first, uint32_t last, uint8_t *base) {
    const uint32_t length = format::RangeBytes(first, last);
    Descriptor file(open(kNvdataPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file && !PlainFile(file.get())) {
        file.reset();
        errno = EINVAL;
    }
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

// The file, made length bytes long (created when missing); none after a
// message when it cannot be opened or sized. An entry that is not a plain
// file (a link, hard or symbolic, a FIFO) is removed first
// and a file made in its place: neither its target nor a writer it waits
// for may be touched.
Descriptor OpenNvdata(int32_t length) {
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Descriptor file(open(kNvdataPath, flags, kNvdataMode));
    if ((!file && errno == ELOOP) || (file && !PlainFile(file.get()))) {
        NVLOG("Replacing %s: it is not a plain file\n", kNvdataPath);
        file.reset();
        if (unlink(kNvdataPath) == 0 || errno == ENOENT) file = Descriptor(open(kNvdataPath, flags | O_EXCL, kNvdataMode));
    }
    if (!file) {
        NVLOG("Failed to open %s, errno=%d\n", kNvdataPath, errno);
        return file;
    }
    if (ftruncate(file.get(), length) != 0) {
        NVLOG("Call to ftruncate() failed, errno=%d\n", errno);
        file.reset();
    }
    return file;
}

}  // namespace

int ReadNvdata(ItemRecord *items, uint32_t first, uint32_t last) {
    uint32_t length = format::RangeBytes(first, last);
    const Descriptor file = OpenNvdata(static_cast<int32_t>(length));
    if (!file) return NVKEEP_ERROR;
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
    uint32_t length = format::RangeBytes(first, last);
    HeapArray<uint8_t> image = Allocate<uint8_t>(length);
    if (!image || !ReadBase(items, first, last, image.get())) return NVKEEP_ERROR;
    const uint32_t repaired = MergeIntoImage(items, first, last, image.get(), MergeBase::kCacheRecords);
    if (repaired != 0) NVLOG("Recovered %u cache records with a bad checksum from %s\n", repaired, kNvdataPath);

    struct stat current;
    const bool haveCurrent = stat(kNvdataPath, &current) == 0;
    const ReplaceResult replaced =
        ReplaceDurably(kNvdataFile, image.get(), length, kNvdataMode, haveCurrent ? &current : nullptr);
    switch (replaced.failed) {
    case ReplaceStep::kNone:
        return NVKEEP_OK;
    case ReplaceStep::kOpen:
        NVLOG("Failed to open %s, errno=%d\n", kNvdataTempPath, replaced.error);
        break;
    case ReplaceStep::kWrite:
        NVLOG("Call to write failed, errno=%d\n", replaced.error);
        break;
    case ReplaceStep::kShortWrite:
        NVLOG("Short write (%d)\n", -1);
        break;
    case ReplaceStep::kSync:
        NVLOG("Call to fsync failed, errno=%d\n", replaced.error);
        break;
    case ReplaceStep::kRename:
        NVLOG("Call to rename failed, errno=%d\n", replaced.error);
        break;
    }
    return NVKEEP_ERROR;
}

int ClearNvdata() {
    if (unlink(kNvdataPath) == 0 || errno == ENOENT) return NVKEEP_OK;
    NVLOG("Call to unlink failed, errno=%d\n", errno);
    return NVKEEP_ERROR;
}

}  // namespace nvkeep

extern "C" int NvKeep_Clear_Nvdata(void) {
    NVKEEP_CALL();
    nvkeep::CacheLock lock(nvkeep::CacheLock::kWrite);
    if (lock.Failed()) return NVKEEP_ERROR;
    return nvkeep::ClearNvdata();
}
