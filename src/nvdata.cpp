// The nvdata file: items 0..25 as a bare run of 32-byte records in
// "/KelmoDir/nvdata/EEPROM.dat". A commit replaces the file as a whole
// through a temporary file and a rename, so that a power cut leaves either
// the old image or the new one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

// Byte count of the records first .. last-1; 0 for an empty or reversed range.
uint32_t RangeBytes(uint32_t first, uint32_t last) {
    if (last <= first || last > kItemCount) return 0;
    return (last - first) * static_cast<uint32_t>(sizeof(ItemRecord));
}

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
    if (file.get() < 0) return -1;
    ssize_t got = read(file.get(), items + first, length);
    if (got < 0) {
        NVLOG("Call to read failed, errno=%d\n", errno);
        return -1;
    }
    if (static_cast<size_t>(got) < length) {
        NVLOG("Short read (%d)\n", -1);
        return -1;
    }
    return 0;
}

// Writes the records to a temporary file, makes it durable and renames it
// over the nvdata file: a power cut leaves the old image or the new one. A
// new file gets 0640 less the umask; an existing one keeps its mode.
int WriteNvdata(ItemRecord *items, uint32_t first, uint32_t last) {
    uint32_t length = RangeBytes(first, last);
    struct stat current;
    bool haveCurrent = stat(kNvdataPath, &current) == 0;
    unlink(kNvdataTempPath);  // a leftover of an interrupted commit

    int result = -1;
    {
        Descriptor temp(open(kNvdataTempPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNvdataMode));
        if (temp.get() < 0) {
            NVLOG("Failed to open %s, errno=%d\n", kNvdataTempPath, errno);
            return -1;
        }
        if (haveCurrent) KeepAccess(temp.get(), current);
        ssize_t written = write(temp.get(), items + first, length);
        if (written < 0) {
            NVLOG("Call to write failed, errno=%d\n", errno);
        } else if (static_cast<size_t>(written) < length) {
            NVLOG("Short write (%d)\n", -1);
        } else if (fsync(temp.get()) != 0) {
            NVLOG("Call to fsync failed, errno=%d\n", errno);
        } else {
            result = 0;
        }
    }
    if (result == 0 && rename(kNvdataTempPath, kNvdataPath) != 0) {
        NVLOG("Call to rename failed, errno=%d\n", errno);
        result = -1;
    }
    if (result != 0) {
        unlink(kNvdataTempPath);
        return result;
    }
    SyncFolder();
    return 0;
}

int ClearNvdata() {
    if (unlink(kNvdataPath) == 0 || errno == ENOENT) return 0;
    NVLOG("Call to unlink failed, errno=%d\n", errno);
    return -1;
}

}  // namespace nvkeep

extern "C" int NvKeep_Clear_Nvdata(void) {
    nvkeep::CacheLock lock(nvkeep::CacheLock::kWrite);
    if (lock.Failed()) return -1;
    return nvkeep::ClearNvdata();
}
