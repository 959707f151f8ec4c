// SPDX-License-Identifier: MIT
// The version text of each installed component (single-block image, the
// pair images and root file systems of the active and inactive pair, the
// application data), and the swapping flag that inverts the active pair.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "active_pair.h"
#include "craft_group.h"
#include "format.h"
#include "log.h"
#include "nvkeep.h"
#include "owners.h"
#include "software_files.h"

namespace nvkeep {
namespace {

constexpr const char *kLogUnit = "nvkeep";
constexpr const char *kSwapSemaphoreFile = "/dev/shm/sem.swap_sem";  // where the C library keeps it
constexpr uint32_t kMetadataBufferSize = 144;
// The version text starts at byte 12 and may run to the buffer's end.
constexpr uint32_t kVersionTextRoom = kMetadataBufferSize - format::kVersionTextOffset;

// Reads up to length bytes of the application-data metadata file; a short
// read is enough.
int ReadAppMetadata(uint8_t *buffer, uint32_t length) {
    // Not through a link, and a FIFO there is not waited on.
    Descriptor file(open(kAppMetadataPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    if (file && (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))) {
        file.reset();
        errno = EINVAL;
    }
    if (file.get() < 0) {
        int error = errno;
        NVLOG_PLAIN("Cannot open application-data metadata  errno=%d %s\n", error, strerror(error));
        return NVKEEP_ERROR;
    }
    // An empty file sets no error number: it then shows as 0.
    errno = 0;
    ssize_t got = read(file.get(), buffer, length);
    int error = errno;
    if (got > 0) return NVKEEP_OK;
    NVLOG_PLAIN("Cannot read application-data metadata  errno=%d %s\n", error, strerror(error));
    return NVKEEP_APP_DATA_UNREADABLE;
}

// The flag's entry in /dev/shm, looked at without following a link. An
// entry that is not a plain file (a link), or that belongs to neither root
// nor the group craft, was made by someone who may not set the flag and
// does not count.
enum class FlagEntry { kNone, kTrusted, kUntrusted };

FlagEntry LookAtFlag() {
    struct stat flag;
    if (lstat(kSwapSemaphoreFile, &flag) != 0) return errno == ENOENT ? FlagEntry::kNone : FlagEntry::kUntrusted;
    // A hard link is another name of a file that somebody else made (the
    // kernel lets anyone link a file they cannot write unless
    // fs.protected_hardlinks is on).
    if (!S_ISREG(flag.st_mode) || flag.st_nlink != 1) return FlagEntry::kUntrusted;
    if (flag.st_uid == 0) return FlagEntry::kTrusted;
    const struct group *craft = CraftGroup();
    return craft != nullptr && flag.st_gid == craft->gr_gid ? FlagEntry::kTrusted : FlagEntry::kUntrusted;
}

bool IsTrustedFlag() { return LookAtFlag() == FlagEntry::kTrusted; }

// Root's removal of an entry that does not count: a directory too, and one
// that cannot be removed (a directory with entries) is renamed aside.
void ClearUntrustedFlag(unsigned attempt) {
    struct stat entry;
    if (lstat(kSwapSemaphoreFile, &entry) != 0) return;
    if ((S_ISDIR(entry.st_mode) ? rmdir(kSwapSemaphoreFile) : unlink(kSwapSemaphoreFile)) == 0) return;
    char aside[64];
    snprintf(aside, sizeof aside, "%s.untrusted.%ld.%u", kSwapSemaphoreFile, static_cast<long>(getpid()), attempt);
    rename(kSwapSemaphoreFile, aside);
}

// The image number of a pair component (NVKEEP_COMPONENT_ACTIVE_IMAGE ..
// NVKEEP_COMPONENT_INACTIVE_ROOTFS) for the effective pair '0' or '1'.
int PairImage(int componentType, char pair) {
    static const int kImages[4][2] = {{NVKEEP_IMAGE_PAIR_0, NVKEEP_IMAGE_PAIR_1},
                                      {NVKEEP_IMAGE_PAIR_1, NVKEEP_IMAGE_PAIR_0},
                                      {NVKEEP_IMAGE_ROOTFS_0, NVKEEP_IMAGE_ROOTFS_1},
                                      {NVKEEP_IMAGE_ROOTFS_1, NVKEEP_IMAGE_ROOTFS_0}};
    return kImages[componentType - NVKEEP_COMPONENT_ACTIVE_IMAGE][pair == '0' ? 0 : 1];
}

// Fills metadata (144 bytes) with the record of the component; nonzero
// when it cannot be had.
int ReadComponentRecord(int componentType, char pair, uint8_t *metadata) {
    switch (componentType) {
    case NVKEEP_COMPONENT_SINGLE_IMAGE: {
        int result = NVKEEP_ERROR;
        for (int image = NVKEEP_IMAGE_SINGLE_1; image <= NVKEEP_IMAGE_SINGLE_3; ++image) {
            result = Flash_MetaData_Read(image, metadata, kMetadataBufferSize);
            if (result == NVKEEP_OK) break;
        }
        return result;
    }
    case NVKEEP_COMPONENT_ACTIVE_IMAGE:
    case NVKEEP_COMPONENT_INACTIVE_IMAGE:
    case NVKEEP_COMPONENT_ACTIVE_ROOTFS:
    case NVKEEP_COMPONENT_INACTIVE_ROOTFS:
        if (pair != '0' && pair != '1') break;
        return Flash_MetaData_Read(PairImage(componentType, pair), metadata, kMetadataBufferSize);
    case NVKEEP_COMPONENT_APP_DATA:
        return ReadAppMetadata(metadata, kMetadataBufferSize);
    default:
        break;
    }
    NVLOG_PLAIN("Error Invalid componentType (%d).\n", componentType);
    return NVKEEP_ERROR;
}

}  // namespace

int ReadEffectivePair(char *pair) {
    char text[4];
    if (NvKeep_Read(kActivePairItem, text, sizeof text) != NVKEEP_OK) {
        NVLOG_PLAIN("Error reading config data.\n");
        return NVKEEP_ERROR;
    }
    *pair = EffectivePairOf(text[0], Flash_Get_Swapping_Flag() != 0);
    return NVKEEP_OK;
}

}  // namespace nvkeep

using namespace nvkeep;

extern "C" {

int Flash_GetSoftwareVersionRaw(int componentType, char *output, uint32_t size) {
    NVKEEP_CALL();
    if (size == 0) {
        NVLOG("Value of size is zero\n");
        return NVKEEP_ERROR;
    }
    if (output == nullptr) {
        NVLOG("Value of buffer is NULL\n");
        return NVKEEP_ERROR;
    }
    char pair = 0;
    if (ReadEffectivePair(&pair) != NVKEEP_OK) return NVKEEP_ERROR;

    uint8_t metadata[kMetadataBufferSize] = {};
    int result = ReadComponentRecord(componentType, pair, metadata);
    if (result != NVKEEP_OK) {
        output[0] = '\0';
        return result;
    }

    // A text without its NUL ends at the buffer's end; a text of size or
    // more characters is cut to size - 1.
    const char *text = reinterpret_cast<const char *>(metadata + format::kVersionTextOffset);
    const uint32_t textLength = static_cast<uint32_t>(strnlen(text, kVersionTextRoom));
    const uint32_t copied = textLength < size ? textLength : size;
    std::memcpy(output, text, copied);
    std::memset(output + copied, 0, size - copied);
    output[size - 1] = '\0';
    return NVKEEP_OK;
}

int Flash_GetSoftwareVersion(int componentType, char *output, uint32_t size) {
    NVKEEP_CALL();
    int result = Flash_GetSoftwareVersionRaw(componentType, output, size);
    if (result == NVKEEP_OK &&
        (componentType == NVKEEP_COMPONENT_ACTIVE_ROOTFS || componentType == NVKEEP_COMPONENT_INACTIVE_ROOTFS)) {
        // Root file system versions are shown without one trailing '+'.
        size_t length = strlen(output);
        if (length > 0 && output[length - 1] == '+') output[length - 1] = '\0';
    }
    return result;
}

// The flag inverts the active pair for every process, so only root and the
// group craft may set it. The semaphore is made with group craft, so that a
// flag set by any of them counts.
int Flash_Set_Swapping_Flag(void) {
    NVKEEP_CALL();
    const struct group *craft = CraftGroup();
    const gid_t saved = getegid();
    const bool asCraft = craft != nullptr && setegid(craft->gr_gid) == 0;
    if (!asCraft && geteuid() != 0) return NVKEEP_ERROR;
    // Root clears an entry that does not count, so that no one can keep
    // it from setting the flag; the semaphore is then made exclusively, so
    // that an entry planted meanwhile is not taken for it, and again as
    // long as somebody keeps planting one.
    sem_t *flag = SEM_FAILED;
    int openError = 0;
    for (unsigned attempt = 0;; ++attempt) {
        const bool root = geteuid() == 0;
        if (root && LookAtFlag() == FlagEntry::kUntrusted) ClearUntrustedFlag(attempt);
        flag = sem_open(kSwapSemaphore, O_CREAT | O_EXCL, 0660, 1);
        openError = errno;
        if (flag != SEM_FAILED || openError != EEXIST || !root || LookAtFlag() != FlagEntry::kUntrusted) break;
    }
    const bool restored = !asCraft || setegid(saved) == 0;
    if (flag == SEM_FAILED) return openError == EEXIST && restored && IsTrustedFlag() ? NVKEEP_OK : NVKEEP_ERROR;
    const int closed = sem_close(flag);
    return restored && IsTrustedFlag() ? closed : NVKEEP_ERROR;
}

int Flash_Get_Swapping_Flag(void) {
    NVKEEP_CALL();
    sem_t *flag = sem_open(kSwapSemaphore, 0);
    if (flag == SEM_FAILED) return 0;
    sem_close(flag);
    return IsTrustedFlag() ? 1 : 0;
}

}  // extern "C"
