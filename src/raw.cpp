// The raw settings region: free-form bytes 16416..131071 of every settings
// block, guarded by their own checksum. Reads take the region of the first
// whole copy, or of the first copy whose region is intact; writes merge the
// caller's bytes into such a copy and write it to the copies in turn, with
// up to three bases. A damaged region is taken over only when no copy has an
// intact one, and the write then says so.
#include <cstring>

#include "cache.h"
#include "log.h"
#include "nvkeep.h"
#include "owners.h"
#include "settings_block.h"
#include "settings_copies.h"

namespace {
constexpr const char *kLogUnit = "nvkeep";
}

namespace nvkeep {
namespace {

// The written bytes landed, but the rest of the region came from a copy
// whose region was damaged, as no copy had an intact one.
constexpr int kRegionTakenOverDamaged = NVKEEP_RAW_DAMAGED_BASE;

// offset + size within the region, the sum taken without wrap-around.
bool RangeValid(uint32_t offset, uint32_t size) { return offset <= kRawDataSize && size <= kRawDataSize - offset; }

HeapArray<uint8_t> NewImage() { return Allocate<uint8_t>(kSettingsBlockSize); }

// The copy whose region a read takes: the first whole one, else the first
// with an intact region (its item records may be damaged).
int ReadRegionCopy(uint8_t *image) {
    unsigned unreadable = 0;
    const int whole = ReadCopy(image, CopyState::kWhole, unreadable);
    return whole >= 0 ? whole : ReadCopy(image, CopyState::kRegionIntact, unreadable);
}

int ReadRegion(uint32_t offset, uint32_t size, uint8_t *buffer) {
    HeapArray<uint8_t> image = NewImage();
    if (!image) return -4;
    if (ReadRegionCopy(image.get()) < 0) return -1;
    memcpy(buffer, image.get() + kRawDataOffset + offset, size);
    return 0;
}

int WriteRegion(uint32_t offset, uint32_t size, const uint8_t *buffer) {
    HeapArray<uint8_t> image = NewImage();
    if (!image) return -4;
    // Bases from the best kind of copy down; each pass takes the next copy
    // of its kind, so the item records written are those of the base. A
    // copy that failed as a base, or did not read, is not taken again.
    const CopyState kinds[] = {CopyState::kWhole, CopyState::kRegionIntact, CopyState::kReadable};
    unsigned passedOver = 0;
    for (CopyState kind : kinds) {
        for (int base; (base = ReadCopy(image.get(), kind, passedOver)) >= 0;) {
            passedOver |= 1u << base;
            memcpy(image.get() + kRawDataOffset + offset, buffer, size);
            const uint32_t checksum = CalcChecksum(image.get() + kRawDataOffset, kRawDataSize);
            memcpy(image.get() + kRawChecksumOffset, &checksum, sizeof checksum);
            if (WriteCopies(image.get(), kSettingsBlockSize, base) == 0) continue;
            return kind != CopyState::kReadable || size == kRawDataSize ? 0 : kRegionTakenOverDamaged;
        }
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
    const int result = nvkeep::WriteRegion(offset, size, static_cast<const uint8_t *>(buffer));
    if (result == nvkeep::kRegionTakenOverDamaged) {
        NVLOG("Raw region damaged in every copy; the bytes outside the range were carried over as they stood\n");
    }
    return result;
}

}  // extern "C"
