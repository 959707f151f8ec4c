// SPDX-License-Identifier: MIT
// The MTD device layer. "/dev/mtd0" is opened on first use and stays open
// for the life of the process; every operation covers one erase block.
#include "mtd.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "log.h"
#include "nvkeep.h"
#include "owners.h"

namespace nvkeep {
namespace {

const char kNamePath[] = "/sys/class/mtd/mtd0/name";
const char kDevicePath[] = "/dev/mtd0";
const char kExpectedName[] = "kelmo";

// The kernel's internal ENOTSUPP: what MEMUNLOCK answers today on raw NAND
// that has no unlock operation. It means the same as EOPNOTSUPP.
constexpr int kKernelEnotsupp = 524;

int mtdFd = -1;
bool mtdReady = false;
FlashFailure lastFailure = FlashFailure::kNone;
char mtdName[28];
mtd_info_user mtdInfo;
// Cleared when the device answers that it keeps no ECC statistics.
bool eccStatsKept = true;

bool UnlockUnsupported(int error) { return error == EOPNOTSUPP || error == kKernelEnotsupp; }

bool SeekTo(int fd, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    const auto position = static_cast<off_t>(offset);
    if (static_cast<uint64_t>(position) != offset) return false;  // beyond a 32-bit off_t
    return lseek(fd, position, SEEK_SET) == position;
}

uint32_t BlockStart(uint32_t offset) { return offset / mtdInfo.erasesize * mtdInfo.erasesize; }

// The device's count of uncorrectable ECC errors. A read that meets one
// still succeeds with whatever the cells hold (a page torn by a power cut
// reads so); only this count tells. False when the device keeps none, or
// the request failed: the read is then left to the checks of its caller.
bool EccFailures(uint32_t &failed) {
    if (!eccStatsKept) return false;
    mtd_ecc_stats stats{};
    if (ioctl(mtdFd, ECCGETSTATS, &stats) != 0) {
        if (errno == ENOTTY || errno == EOPNOTSUPP) eccStatsKept = false;
        return false;
    }
    failed = stats.failed;
    return true;
}

// InitMtd for an operation on the flash: a failure is told in the
// operation's line (ReadBlock's has its own spelling).
bool InitMtdOrTell(const char *failure = "Cannot init mtd.\n") {
    if (InitMtd() == NVKEEP_OK) return true;
    NVLOG_PLAIN("%s", failure);
    return false;
}

}  // namespace

int InitMtd() {
    if (mtdReady) return NVKEEP_OK;

    Descriptor nameFile(open(kNamePath, O_RDONLY | O_CLOEXEC));
    if (!nameFile) {
        const int error = errno;
        NVLOG_PLAIN("failed to open device %s, error no. %d: %s\n", kNamePath, error, strerror(error));
        return kMtdNoName;
    }
    memset(mtdName, 0, sizeof mtdName);
    const ssize_t got = read(nameFile.get(), mtdName, sizeof mtdName - 1);
    const int readError = errno;
    mtdName[sizeof mtdName - 1] = '\0';
    nameFile.reset();
    if (got < 0) {
        NVLOG_PLAIN("failed to read mtd name, error no. %d: %s\n", readError, strerror(readError));
        return kMtdNoName;
    }
    if (strstr(mtdName, kExpectedName) == nullptr) return kMtdNotOurs;

    Descriptor device(open(kDevicePath, O_RDWR | O_CLOEXEC));
    if (!device) {
        const int error = errno;
        NVLOG_PLAIN("failed to open file: %s, error no.: %d %s\n", kDevicePath, error, strerror(error));
        lastFailure = error == EACCES || error == EPERM ? FlashFailure::kNotPermitted : FlashFailure::kOther;
        return kMtdNoDevice;
    }
    // Without its geometry the descriptor is not kept: the next attempt
    // opens the device again.
    if (ioctl(device.get(), MEMGETINFO, &mtdInfo) == -1) {
        const int error = errno;
        NVLOG_PLAIN("failed to get mtd info: error no.: %d %s\n", error, strerror(error));
        return kMtdNoInfo;
    }
    mtdFd = device.release();  // open for the life of the process
    mtdReady = true;
    return NVKEEP_OK;
}

int read_mtd(int fd, const mtd_info_user *info, int block, int start, void *buff, int len) {
    if (buff == nullptr || info == nullptr) {
        NVLOG_PLAIN("info or buff is NULL.\n");
        return NVKEEP_ERROR;
    }
    if (fd < 0) {
        NVLOG_PLAIN("file descriptor read_mtd() is invalid.\n");
        return NVKEEP_ERROR;
    }
    if (block < 0 || len <= 0 || start < 0 ||
        static_cast<int64_t>(start) + len > static_cast<int64_t>(info->erasesize)) {
        NVLOG_PLAIN("offset or buff size or start parameter is invalid.\n");
        return NVKEEP_ERROR;
    }
    const uint64_t offset = static_cast<uint64_t>(info->erasesize) * static_cast<uint64_t>(block) +
                            static_cast<uint64_t>(start);
    if (offset > info->size) {
        NVLOG_PLAIN("block is out of the max size %d of the flash memory.\n", static_cast<int>(info->size));
        return NVKEEP_ERROR;
    }
    if (!SeekTo(fd, offset)) {
        NVLOG_PLAIN("failed to re-position the file.\n");
        return NVKEEP_ERROR;
    }

    auto *bytes = static_cast<uint8_t *>(buff);
    int done = 0;
    while (done < len) {
        const ssize_t got = read(fd, bytes + done, static_cast<size_t>(len - done));
        if (got < 0) {
            const int error = errno;
            NVLOG_PLAIN("failed to read data, error no. %d: %s\n", error, strerror(error));
            lastFailure = error == EBADMSG ? FlashFailure::kEcc : FlashFailure::kOther;
            return NVKEEP_ERROR;
        }
        if (got == 0) {  // end of the device: waiting would never bring the rest
            NVLOG_PLAIN("failed to read data, end of the device reached.\n");
            return NVKEEP_ERROR;
        }
        done += static_cast<int>(got);
    }
    return NVKEEP_OK;
}

int CheckBadBlock(uint32_t offset) {
    if (!InitMtdOrTell()) return NVKEEP_ERROR;
    const uint32_t blockStart = BlockStart(offset);
    if (blockStart > mtdInfo.size) {
        NVLOG_PLAIN("block range %u is out of the maximum range %u bytes.\n", blockStart, mtdInfo.size);
        return NVKEEP_ERROR;
    }
    __kernel_loff_t position = blockStart;  // the request takes a 64-bit offset
    const int answer = ioctl(mtdFd, MEMGETBADBLOCK, &position);
    switch (answer) {
    case 0:
        return NVKEEP_OK;
    case 1:
        return NVKEEP_ERROR;
    case -1: {
        const int error = errno;
        NVLOG_PLAIN("failed to check bad memory blocks, error no. %d: %s\n", error, strerror(error));
        return NVKEEP_ERROR;
    }
    default:
        NVLOG_PLAIN("Unknown returned values\n");
        return NVKEEP_ERROR;
    }
}

int EraseBlock(uint32_t offset) {
    if (!InitMtdOrTell()) return NVKEEP_ERROR;
    uint64_t start = BlockStart(offset);
    uint64_t end = start + mtdInfo.erasesize;
    if (end > mtdInfo.size) {
        NVLOG_PLAIN("warning: the end of the block is beyond the max size.\nThe max size is used instead.\n");
        end = mtdInfo.size;
    }

    bool failed = false;
    while (start < end) {
        erase_info_user region{static_cast<uint32_t>(start), mtdInfo.erasesize};
        const int block = static_cast<int>(start / mtdInfo.erasesize);
        if (ioctl(mtdFd, MEMUNLOCK, &region) == -1 && !UnlockUnsupported(errno)) {
            const int error = errno;
            NVLOG_PLAIN("failed to unlock the block %d, error no. %d: %s\n", block, error, strerror(error));
            failed = true;
        } else if (ioctl(mtdFd, MEMERASE, &region) == -1) {
            const int error = errno;
            NVLOG_PLAIN("failed to erase block no. %d, error no. %d %s\n", block, error, strerror(error));
            failed = true;
        }
        start += mtdInfo.erasesize;
        if (failed && start < end) return NVKEEP_ERROR;
    }
    return failed ? NVKEEP_ERROR : NVKEEP_OK;
}

int WriteBlock(uint32_t offset, const void *buf) {
    if (!InitMtdOrTell()) return NVKEEP_ERROR;
    if (CheckBadBlock(offset) != NVKEEP_OK) return NVKEEP_FLASH_BAD_BLOCK;
    if (EraseBlock(offset) != NVKEEP_OK) return NVKEEP_FLASH_ERASE_FAILED;
    if (!SeekTo(mtdFd, offset)) return NVKEEP_FLASH_SEEK_FAILED;
    const ssize_t written = write(mtdFd, buf, mtdInfo.erasesize);
    if (written < 0 || static_cast<size_t>(written) != mtdInfo.erasesize) return NVKEEP_FLASH_WRITE_FAILED;
    return NVKEEP_OK;
}

int SpoilBlock(uint32_t offset) {
    if (InitMtd() != NVKEEP_OK) {
        NVLOG_PLAIN("Cannot init mtd.\n");
        return NVKEEP_ERROR;
    }
    HeapArray<uint8_t> zeros = Allocate<uint8_t>(mtdInfo.writesize);
    if (!zeros) return NVKEEP_ERROR;
    memset(zeros.get(), 0, mtdInfo.writesize);
    if (!SeekTo(mtdFd, BlockStart(offset))) return NVKEEP_ERROR;
    const ssize_t written = write(mtdFd, zeros.get(), mtdInfo.writesize);
    return written >= 0 && static_cast<size_t>(written) == mtdInfo.writesize ? NVKEEP_OK : NVKEEP_ERROR;
}

const mtd_info_user &MtdGeometry() { return mtdInfo; }

FlashFailure LastFlashFailure() { return lastFailure; }
void ClearFlashFailure() { lastFailure = FlashFailure::kNone; }

int ReadBlock(uint32_t offset, void *buf, int len) {
    if (!InitMtdOrTell("Cannot init MTD.\n")) return NVKEEP_ERROR;
    if (CheckBadBlock(offset) != NVKEEP_OK) return NVKEEP_ERROR;
    const int block = static_cast<int>(offset / mtdInfo.erasesize);
    // The count is the device's, shared with every other reader: a read that
    // sees it grow is made once more, and fails only when it grows again.
    for (int attempt = 0;; ++attempt) {
        uint32_t failedBefore = 0, failedAfter = 0;
        const bool counted = EccFailures(failedBefore);
        if (read_mtd(mtdFd, &mtdInfo, block, 0, buf, len) != NVKEEP_OK) return NVKEEP_ERROR;
        if (!counted || !EccFailures(failedAfter) || failedAfter == failedBefore) return NVKEEP_OK;
        if (attempt == 1) break;
    }
    NVLOG_PLAIN("failed to read data, uncorrectable ECC error in block %d\n", block);
    lastFailure = FlashFailure::kEcc;
    return NVKEEP_ERROR;
}

}  // namespace nvkeep
