// SPDX-License-Identifier: MIT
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
#include "format.h"
#include "settings_copies.h"

namespace {
constexpr const char *kLogUnit = "nvkeep";
}

namespace nvkeep {
namespace {

// The argument checks of both raw calls, before any lock is taken: the
// buffer is there, and offset + size lies within the region (the sum taken
// without wrap-around). Reports carry the caller's name.
int CheckRawArguments(uint32_t offset, uint32_t size, const void *buffer, const char *caller) {
    if (buffer == nullptr) {
        NVLOG_AS(caller, "Value of buffer is NULL\n");
        return NVKEEP_RAW_NO_BUFFER;
    }
    if (offset > format::kRawDataSize || size > format::kRawDataSize - offset) {
        NVLOG_AS(caller, "Invalid offset and size\n");
        return NVKEEP_RAW_BAD_RANGE;
    }
    return NVKEEP_OK;
}

HeapArray<uint8_t> NewImage() { return Allocate<uint8_t>(format::kSettingsBlockSize); }

int ReadRegion(uint32_t offset, uint32_t size, uint8_t *buffer) {
    HeapArray<uint8_t> image = NewImage();
    if (!image) return NVKEEP_RAW_NO_MEMORY;
    // The first whole copy, else the first copy with an intact region (its
    // item records may be damaged).
    const Base base = ReadBase(image.get());
    if (base.kind == BaseKind::kNone || (base.kind == BaseKind::kComposed && !format::RawRegionIntact(image.get()))) {
        return NVKEEP_ERROR;
    }
    memcpy(buffer, image.get() + format::kRawDataOffset + offset, size);
    return NVKEEP_OK;
}

// The caller's bytes into a base image, with the region's new checksum.
void MergeRegion(uint8_t *image, uint32_t offset, uint32_t size, const uint8_t *buffer) {
    memcpy(image + format::kRawDataOffset + offset, buffer, size);
    const uint32_t checksum = CalcChecksum(image + format::kRawDataOffset, format::kRawDataSize);
    memcpy(image + format::kRawChecksumOffset, &checksum, sizeof checksum);
}

int WriteRegion(uint32_t offset, uint32_t size, const uint8_t *buffer) {
    HeapArray<uint8_t> image = NewImage();
    if (!image) return NVKEEP_RAW_NO_MEMORY;
    // Bases from the best kind of copy down; each pass takes the next copy
    // of its kind, so the item records written are those of the base. A
    // copy that failed as a base, or did not read, is not taken again.
    const CopyState kinds[] = {CopyState::kWhole, CopyState::kRegionIntact, CopyState::kReadable};
    // The first base is the whole copy a load takes; the copies that did
    // not read for it are not read again.
    const Base chosen = ReadBase(image.get());
    int base = chosen.kind == BaseKind::kWholeCopy ? chosen.copy : -1;
    unsigned passedOver = chosen.unread;
    bool triedBase = false;
    for (CopyState kind : kinds) {
        for (; base >= 0 || (base = ReadCopy(image.get(), kind, passedOver)) >= 0; base = -1) {
            passedOver |= 1u << base;
            triedBase = true;
            MergeRegion(image.get(), offset, size, buffer);
            const int written = WriteCopies(image.get(), format::kSettingsBlockSize, base);
            if (written == kCopiesRefused) return NVKEEP_ERROR;
            if (written == 0) continue;
            // The written bytes landed; without an intact region in any copy
            // the rest of the region came from a damaged one.
            return kind != CopyState::kReadable || size == format::kRawDataSize ? NVKEEP_OK : NVKEEP_RAW_DAMAGED_BASE;
        }
    }
    // No copy passes the partition layer's test: a base made record by
    // record, written only when the copies it makes would pass it. The first
    // search made it, unless a copy was read over it since (and failed).
    if (triedBase) return NVKEEP_ERROR;
    const Base composed = passedOver == chosen.unread ? chosen : ReadBase(image.get());
    if (composed.kind != BaseKind::kComposed) return NVKEEP_ERROR;
    const bool intact = format::RawRegionIntact(image.get());
    MergeRegion(image.get(), offset, size, buffer);
    if (!CheckedRecordsWritable(image.get()) || WriteCopies(image.get(), format::kSettingsBlockSize, -1) <= 0) {
        return NVKEEP_ERROR;
    }
    return intact || size == format::kRawDataSize ? NVKEEP_OK : NVKEEP_RAW_DAMAGED_BASE;
}

}  // namespace
}  // namespace nvkeep

using nvkeep::CheckRawArguments;

extern "C" {

int NvKeep_Raw_Read(uint32_t offset, uint32_t size, void *buffer) {
    NVKEEP_CALL();
    const int valid = CheckRawArguments(offset, size, buffer, __func__);
    if (valid != NVKEEP_OK) return valid;
    // Commits and raw writes rewrite the blocks, so the read holds the
    // writer side. Without a cache there is no lock to take; the read goes
    // on alone.
    nvkeep::CacheLock lock(nvkeep::CacheLock::kReadMedium);
    if (lock.Failed()) return NVKEEP_ERROR;
    return nvkeep::ReadRegion(offset, size, static_cast<uint8_t *>(buffer));
}

int NvKeep_Raw_Write_Commit(uint32_t offset, uint32_t size, const void *buffer) {
    NVKEEP_CALL();
    const int valid = CheckRawArguments(offset, size, buffer, __func__);
    if (valid != NVKEEP_OK) return valid;
    // Without the cache's lock nothing keeps other writers of the same
    // blocks away, so the write is refused.
    nvkeep::CacheLock lock(nvkeep::CacheLock::kWrite, nvkeep::CacheLock::kNeedsCache);
    if (lock.Failed()) return NVKEEP_ERROR;
    const int result = nvkeep::WriteRegion(offset, size, static_cast<const uint8_t *>(buffer));
    if (result == NVKEEP_RAW_DAMAGED_BASE) {
        NVLOG("Raw region damaged in every copy; the bytes outside the range were carried over as they stood\n");
    }
    return result;
}

}  // extern "C"
