// SPDX-License-Identifier: MIT
#include "image_check.h"

#include "digest.h"

namespace nvkeep_tool {

namespace {


// Checks an image in memory against its own metadata record and computes how long a pair image is.
// CheckImage goes from size to record fields to digest, since each step relies on the bounds set
// by the one before, and returns the first reason found or "" when all hold. PairImageExtent needs
// only the start of the data and judges neither kind nor digest.
std::string Bytes(uint64_t count) { return std::to_string(count); }

}  // namespace

std::string CheckImage(const std::vector<uint8_t> &image, format::PartitionRole role) {
    const bool copy = role == format::PartitionRole::kImageCopy;
    if (copy && image.size() != format::kEraseBlockSize)
        return "an image copy is exactly one erase block (" + Bytes(format::kEraseBlockSize) + " bytes), this one has " +
               Bytes(image.size());
    if (!copy && image.size() < format::kMetadataFixedSize) return "it is too short for a metadata record";
    const uint32_t recordAt = copy ? format::kSingleRecordOffset : 0;
    const uint8_t *record = image.data() + recordAt;
    const uint32_t recordLength = format::LoadLe32(record + format::kRecordLengthOffset);
    const uint32_t dataLength = format::LoadLe32(record + format::kDataLengthOffset);
    if (!format::RecordLengthOk(recordLength))
        return "its metadata record (at byte " + Bytes(recordAt) + ") has an impossible length";
    if (copy && format::LoadLe32(record + format::kImageKindOffset) != format::kImageKindSingle)
        return "its metadata record is not one of an image copy (kind " + Bytes(format::kImageKindSingle) + ")";
    if (!copy && format::LoadLe32(record + format::kImageKindOffset) != format::kImageKindPair)
        return "its metadata record is not one of a pair image (kind " + Bytes(format::kImageKindPair) + ")";
    if (copy && dataLength > format::kSingleDataMax) return "its data length (" + Bytes(dataLength) + ") overlaps the record";
    const uint64_t extent = copy ? dataLength : uint64_t{recordLength} + dataLength;
    if (!copy && extent > image.size())
        return "its record and data (" + Bytes(extent) + " bytes) reach beyond the file (" + Bytes(image.size()) + ")";
    // The library's own digest check, as partition read applies it.
    const uint8_t *data = copy ? image.data() : image.data() + recordLength;
    if (nvkeep::VerifyDigest(record, data) != 0) return "its SHA-256 digest does not match the record";
    return "";
}

uint64_t PairImageExtent(const uint8_t *stream, size_t available) {
    if (available < format::kMetadataFixedSize) return 0;
    const uint32_t recordLength = format::LoadLe32(stream + format::kRecordLengthOffset);
    if (!format::RecordLengthOk(recordLength)) return 0;
    return uint64_t{recordLength} + format::LoadLe32(stream + format::kDataLengthOffset);
}

}  // namespace nvkeep_tool
