// The version text of each installed component (single-block image, the
// pair images and root file systems of the active and inactive pair, the
// application data), and the swapping flag that inverts the active pair.
#include <fcntl.h>
#include <grp.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "image_metadata.h"
#include "log.h"
#include "nvkeep.h"
#include "owners.h"
#include "version.h"

namespace nvkeep {
namespace {

constexpr const char *kLogUnit = "nvkeep";
constexpr const char *kSwapSemaphore = "/swap_sem";
constexpr const char *kSwapSemaphoreFile = "/dev/shm/sem.swap_sem";  // where the C library keeps it
constexpr const char *kAppMetadataPath = "/KelmoDir/application-data/.metadata";
constexpr uint32_t kMetadataBufferSize = 144;
// The version text starts at byte 12 and may run to the buffer's end.
constexpr uint32_t kVersionTextRoom = kMetadataBufferSize - kVersionTextOffset;

// Reads up to length bytes of the application-data metadata file; a short
// read is enough.
int ReadAppMetadata(uint8_t *buffer, uint32_t length) {
    Descriptor file(open(kAppMetadataPath, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        int error = errno;
        printf("Cannot open application-data metadata  errno=%d %s\n", error, strerror(error));
        return -1;
    }
    // An empty file sets no error number: it then shows as 0.
    errno = 0;
    ssize_t got = read(file.get(), buffer, length);
    int error = errno;
    if (got > 0) return 0;
    printf("Cannot read application-data metadata  errno=%d %s\n", error, strerror(error));
    return -2;
}

// A flag whose semaphore belongs to neither root nor the group craft was
// made by someone who may not set it, and does not count.
bool IsTrustedFlag() {
    struct stat flag;
    if (stat(kSwapSemaphoreFile, &flag) != 0) return false;
    if (flag.st_uid == 0) return true;
    const struct group *craft = getgrnam("craft");
    return craft != nullptr && flag.st_gid == craft->gr_gid;
}

// The image number of a pair component for the effective pair '0' or '1'.
int PairImage(int componentType, char pair) {
    static const int kImages[4][2] = {{7, 8}, {8, 7}, {11, 12}, {12, 11}};
    return kImages[componentType - 1][pair == '0' ? 0 : 1];
}

// Fills metadata (144 bytes) with the record of the component; nonzero
// when it cannot be had.
int ReadComponentRecord(int componentType, char pair, uint8_t *metadata) {
    switch (componentType) {
    case 0: {
        int result = -1;
        for (int image = 1; image <= 3; ++image) {
            result = Flash_MetaData_Read(image, metadata, kMetadataBufferSize);
            if (result == 0) break;
        }
        return result;
    }
    case 1:
    case 2:
    case 3:
    case 4:
        if (pair != '0' && pair != '1') {
            printf("Error Invalid componentType (%d).\n", componentType);
            return -1;
        }
        return Flash_MetaData_Read(PairImage(componentType, pair), metadata, kMetadataBufferSize);
    case 5:
        return ReadAppMetadata(metadata, kMetadataBufferSize);
    default:
        printf("Error Invalid componentType (%d).\n", componentType);
        return -1;
    }
}

}  // namespace

int ReadEffectivePair(char *pair) {
    char text[4];
    if (NvKeep_Read(kActivePairItem, text, sizeof text) != 0) {
        puts("Error reading config data.");
        return -1;
    }
    *pair = text[0];
    if (Flash_Get_Swapping_Flag() != 0) *pair = *pair == '0' ? '1' : '0';
    return 0;
}

}  // namespace nvkeep

using namespace nvkeep;

extern "C" {

int Flash_GetSoftwareVersionRaw(int componentType, char *output, uint32_t size) {
    if (size == 0) {
        NVLOG("Value of size is zero\n");
        return -1;
    }
    if (output == nullptr) {
        NVLOG("Value of buffer is NULL\n");
        return -1;
    }
    char pair = 0;
    if (ReadEffectivePair(&pair) != 0) return -1;

    uint8_t metadata[kMetadataBufferSize] = {};
    int result = ReadComponentRecord(componentType, pair, metadata);
    if (result != 0) {
        output[0] = '\0';
        return result;
    }

    // A text without its NUL ends at the buffer's end; a text of size or
    // more characters is cut to size - 1.
    const char *text = reinterpret_cast<const char *>(metadata + kVersionTextOffset);
    const uint32_t textLength = static_cast<uint32_t>(strnlen(text, kVersionTextRoom));
    const uint32_t copied = textLength < size ? textLength : size;
    std::memcpy(output, text, copied);
    std::memset(output + copied, 0, size - copied);
    output[size - 1] = '\0';
    return 0;
}

int Flash_GetSoftwareVersion(int componentType, char *output, uint32_t size) {
    int result = Flash_GetSoftwareVersionRaw(componentType, output, size);
    if (result == 0 && (componentType == 3 || componentType == 4)) {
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
    const struct group *craft = getgrnam("craft");
    const gid_t saved = getegid();
    const bool asCraft = craft != nullptr && setegid(craft->gr_gid) == 0;
    if (!asCraft && geteuid() != 0) return -1;
    sem_t *flag = sem_open(kSwapSemaphore, O_CREAT, 0660, 1);
    const bool restored = !asCraft || setegid(saved) == 0;
    if (flag == SEM_FAILED) return -1;
    const int closed = sem_close(flag);
    return restored && IsTrustedFlag() ? closed : -1;
}

int Flash_Get_Swapping_Flag(void) {
    sem_t *flag = sem_open(kSwapSemaphore, 0);
    if (flag == SEM_FAILED) return 0;
    sem_close(flag);
    return IsTrustedFlag() ? 1 : 0;
}

}  // extern "C"
