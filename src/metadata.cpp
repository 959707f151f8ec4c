// SPDX-License-Identifier: MIT
// Fetches the metadata record of an image by its number: the single-block
// copies (1..3), the settings blocks (4..6, soundness only), the image pair
// (7, 8) and the two root file systems kept in items (11, 12).
#include <cstdint>
#include <cstring>

#include "format.h"
#include "log.h"
#include "nvkeep.h"
#include "owners.h"

namespace nvkeep {
namespace {

constexpr uint32_t kScratchSize = format::kPairReadSize;  // what is read of a pair image

uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

// The block keeps the record's first 140 bytes at its end and the further
// bytes just before them; the output gets them back in record order.
int ReadSingleCopy(uint32_t partition, uint8_t *scratch, uint8_t *output, uint32_t size) {
    int result = Flash_Partition_Read(partition, scratch, format::kEraseBlockSize);
    if (result < 0) return result;
    const uint8_t *fixedPart = scratch + format::kSingleRecordOffset;
    const uint32_t recordLength = format::LoadLe32(fixedPart + format::kRecordLengthOffset);
    if (!format::RecordLengthOk(recordLength)) return NVKEEP_METADATA_BAD_LENGTH;
    if (size <= format::kMetadataFixedSize) {
        std::memcpy(output, fixedPart, size);
        return result;
    }
    std::memcpy(output, fixedPart, format::kMetadataFixedSize);
    const uint32_t further = Min(size - format::kMetadataFixedSize, recordLength - format::kMetadataFixedSize);
    std::memcpy(output + format::kMetadataFixedSize, scratch + format::kSingleFurtherOffset, further);
    return result;
}

int ReadPairImage(uint32_t partition, uint8_t *scratch, uint8_t *output, uint32_t size) {
    int result = Flash_Partition_Read(partition, scratch, kScratchSize);
    if (result < 0) return result;
    const uint32_t recordLength = format::LoadLe32(scratch + format::kRecordLengthOffset);
    if (!format::RecordLengthOk(recordLength)) return NVKEEP_METADATA_BAD_LENGTH;
    std::memcpy(output, scratch, Min(size, recordLength));
    return result;
}

// The length field first, then as much of the record as the output holds.
int ReadRootFsRecord(uint32_t base, uint8_t *output, uint32_t size) {
    uint8_t lengthField[4] = {};
    int result = NvKeep_Read_Buffer(lengthField, sizeof lengthField, base);
    if (result < 0) return result;
    const uint32_t recordLength = format::LoadLe32(lengthField);
    if (!format::RecordLengthOk(recordLength)) return NVKEEP_METADATA_BAD_LENGTH;
    return NvKeep_Read_Buffer(output, Min(size, recordLength), base);
}

}  // namespace
}  // namespace nvkeep

using namespace nvkeep;

extern "C" {

int Flash_MetaData_Read(int image, void *output, uint32_t size) {
    NVKEEP_CALL();
    if (output == nullptr) return NVKEEP_ERROR;
    auto *bytes = static_cast<uint8_t *>(output);
    std::memset(bytes, 0, size);

    HeapArray<uint8_t> scratch = Allocate<uint8_t>(kScratchSize);
    if (!scratch) return NVKEEP_METADATA_NO_MEMORY;

    // Images 1..8 are read from the partition of the same number.
    switch (image) {
    case NVKEEP_IMAGE_SINGLE_1:
    case NVKEEP_IMAGE_SINGLE_2:
    case NVKEEP_IMAGE_SINGLE_3:
        return ReadSingleCopy(static_cast<uint32_t>(image), scratch.get(), bytes, size);
    case NVKEEP_IMAGE_SETTINGS_1:
    case NVKEEP_IMAGE_SETTINGS_2:
    case NVKEEP_IMAGE_SETTINGS_3:
        return Flash_Partition_Read(static_cast<uint32_t>(image), scratch.get(), format::kEraseBlockSize);
    case NVKEEP_IMAGE_PAIR_0:
    case NVKEEP_IMAGE_PAIR_1:
        return ReadPairImage(static_cast<uint32_t>(image), scratch.get(), bytes, size);
    case NVKEEP_IMAGE_ROOTFS_0:
        return ReadRootFsRecord(format::kFirstRootFsBase, bytes, size);
    case NVKEEP_IMAGE_ROOTFS_1:
        return ReadRootFsRecord(format::kSecondRootFsBase, bytes, size);
    default:
        return NVKEEP_METADATA_NO_IMAGE;
    }
}

}  // extern "C"
