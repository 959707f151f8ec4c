// The raw settings region: free-form bytes 16416..131071 of every settings
// block, guarded by their own checksum. Reads take the first copy whose
// region is intact; writes merge the caller's bytes into the first readable
// copy and write it to the copies in turn, with up to three bases.
#include <cstring>

#include "cache.h"
#include "log.h"
#include "nvkeep.h"
#include "owners.h"
#include "settings_block.h"

namespace {
constexpr const char *kLogUnit = "nvkeep";
}

namespace nvkeep {
namespace {

constexpr int kCopiesWanted = 2;
constexpr uint32_t kCopyCount = sizeof kSettingsPartitions / sizeof kSettingsPartitions[0];

// offset + size within the region, the sum taken without wrap-around.
bool RangeValid(uint32_t offset, uint32_t size) { return offset <= kRawDataSize && size <= kRawDataSize - offset; }

uint32_t RawChecksum(const uint8_t *image) { return CalcChecksum(image + kRawDataOffset, kRawDataSize); }

uint32_t StoredRawChecksum(const uint8_t *image) {
    uint32_t stored;
    memcpy(&stored, image + kRawChecksumOffset, sizeof stored);
    return stored;
}

HeapArray<uint8_t> NewImage() { return Allocate<uint8_t>(kSettingsBlockSize); }

int ReadRegion(uint32_t offset, uint32_t size, uint8_t *buffer) {
    HeapArray<uint8_t> image = NewImage();
    if (!image) return -4;
    for (uint32_t partition : kSettingsPartitions) {
        if (Flash_Partition_Read(partition, image.get(), kSettingsBlockSize) == 0 &&
            RawChecksum(image.get()) == StoredRawChecksum(image.get())) {
            memcpy(buffer, image.get() + kRawDataOffset + offset, size);
            return 0;
        }
    }
    return -1;
}

// Writes image to the copies in order until two took it; the number taken.
int WriteCopies(const uint8_t *image) {
    int written = 0;
    for (uint32_t partition : kSettingsPartitions) {
        if (Flash_Partition_Write(partition, image, kSettingsBlockSize) == 0 && ++written == kCopiesWanted) break;
    }
    return written;
}

int WriteRegion(uint32_t offset, uint32_t size, const uint8_t *buffer) {
    HeapArray<uint8_t> image = NewImage();
    if (!image) return -4;
    // Each pass takes the next readable copy as its base, damaged region and
    // all, so the item records written are those of the base.
    for (uint32_t base = 0; base < kCopyCount; ++base) {
        if (Flash_Partition_Read(kSettingsPartitions[base], image.get(), kSettingsBlockSize) != 0) continue;
        memcpy(image.get() + kRawDataOffset + offset, buffer, size);
        const uint32_t checksum = RawChecksum(image.get());
        memcpy(image.get() + kRawChecksumOffset, &checksum, sizeof checksum);
        if (WriteCopies(image.get()) > 0) return 0;
    }
    return -1;
}

}  // namespace
}  // namespace nvkeep

using nvkeep::RangeValid;

extern "C" {

int NvKeep_Raw_Read(uint32_t offset, uint32_t size, void *buffer) {
    if (buffer == nullptr) {
        NVLOG("Value of buffer is NULL\n");
        return -2;
    }
    if (!RangeValid(offset, size)) {
        NVLOG("Invalid offset and size\n");
        return -3;
    }
    // Without a cache there is no lock to take; the read goes on alone.
    nvkeep::CacheLock lock(nvkeep::CacheLock::kRead);
    if (lock.Failed()) return -1;
    return nvkeep::ReadRegion(offset, size, static_cast<uint8_t *>(buffer));
}

int NvKeep_Raw_Write_Commit(uint32_t offset, uint32_t size, const void *buffer) {
    if (buffer == nullptr) {
        NVLOG("Value of buffer is NULL\n");
        return -2;
    }
    if (!RangeValid(offset, size)) {
        NVLOG("Invalid offset and size\n");
        return -3;
    }
    // Without the cache's lock nothing keeps other writers of the same
    // blocks away, so the write is refused.
    nvkeep::CacheLock lock(nvkeep::CacheLock::kWrite, nvkeep::CacheLock::kNeedsCache);
    if (lock.Failed()) return -1;
    return nvkeep::WriteRegion(offset, size, static_cast<const uint8_t *>(buffer));
}

}  // extern "C"
