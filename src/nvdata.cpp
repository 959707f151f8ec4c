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
#include "tiers.h"

namespace nvkeep {
namespace {

constexpr const char *kLogUnit = "nvdata";
constexpr const char *kNvdataDir = "/KelmoDir/nvdata";
constexpr const char *kNvdataPath = "/KelmoDir/nvdata/EEPROM.dat";
constexpr const char *kNvdataTempPath = "/KelmoDir/nvdata/EEPROM.dat.tmp";
constexpr mode_t kNvdataMode = 0640;

// Closes a descriptor when it leaves scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Byte count of the records first .. last-1; 0 for an empty or reversed range.
uint32_t RangeBytes(uint32_t first, uint32_t last) {
    if (last <= first || last > kItemCount) return 0;
    return (last - first) * static_cast<uint32_t>(sizeof(ItemRecord));
}

// Writes the whole image in one call, reporting failures as the in-place
// write always did.
int WriteImage(int fd, const ItemRecord *records, uint32_t length) {
    ssize_t written = write(fd, records, length);
    if (written < 0) {
        NVLOG("Call to write failed, errno=%d\n", errno);
        return -1;
    }
    if (static_cast<size_t>(written) < length) {
        NVLOG("Short write (%d)\n", -1);
        return -1;
    }
    return 0;
}

// Makes a rename inside the folder durable; a failure here leaves either
// the old file or the new one, so it is not reported.
void SyncFolder() {
    Descriptor folder(open(kNvdataDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) fsync(folder.get());
}

// Creates the temporary file with the mode (and owner) of the current file,
// or 0640 less the umask when there is none. Returns the descriptor or -1.
int CreateTemp() {
    struct stat current;
    bool haveCurrent = stat(kNvdataPath, &current) == 0;
    unlink(kNvdataTempPath);  // a leftover of an interrupted commit
    int fd = open(kNvdataTempPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNvdataMode);
    if (fd < 0) {
        NVLOG("Failed to open %s, errno=%d\n", kNvdataTempPath, errno);
        return -1;
    }
    if (haveCurrent) {
        // Keep who may read the file; as root both calls always succeed.
        if (fchown(fd, current.st_uid, current.st_gid) != 0) {
            // A non-root committer keeps its own ownership.
        }
        fchmod(fd, current.st_mode & 07777);
    }
    return fd;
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

int WriteNvdata(ItemRecord *items, uint32_t first, uint32_t last) {
    uint32_t length = RangeBytes(first, last);
    int result;
    {
        Descriptor temp(CreateTemp());
        if (temp.get() < 0) return -1;
        result = WriteImage(temp.get(), items + first, length);
        if (result == 0 && fsync(temp.get()) != 0) {
            NVLOG("Call to fsync failed, errno=%d\n", errno);
            result = -1;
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
