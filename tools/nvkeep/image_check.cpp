// SPDX-License-Identifier: MIT
#include "image_check.h"

#include <openssl/evp.h>

#include <cstring>

namespace nvkeep_tool {

namespace {

constexpr size_t kRecordFixed = 140;
constexpr size_t kCopyRecordAt = kEraseBlock - kRecordFixed;  // 130932
constexpr size_t kDigestAt = 108;

uint32_t Word(const uint8_t *bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

bool LengthRuleHolds(uint32_t recordLength) { return recordLength - 140u <= 140u && recordLength % 4 == 0; }

bool DigestMatches(const uint8_t *record, const uint8_t *data, size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data, length, digest, &size, EVP_sha256(), nullptr) != 1 || size != 32) return false;
    return std::memcmp(digest, record + kDigestAt, 32) == 0;
}

}  // namespace

std::string CheckImage(const std::vector<uint8_t> &image, ImageKind kind) {
    if (kind == ImageKind::Copy) {
        if (image.size() != kEraseBlock)
            return "an image copy is exactly one erase block (131072 bytes), this one has " + std::to_string(image.size());
        const uint8_t *record = image.data() + kCopyRecordAt;
        if (!LengthRuleHolds(Word(record))) return "its metadata record (at byte 130932) has an impossible length";
        if (Word(record + 8) != 0) return "its metadata record is not one of an image copy (kind 0)";
        uint32_t dataLength = Word(record + 4);
        if (dataLength > kEraseBlock - 280) return "its data length (" + std::to_string(dataLength) + ") overlaps the record";
        if (!DigestMatches(record, image.data(), dataLength)) return "its SHA-256 digest does not match the record";
        return "";
    }
    if (image.size() < kRecordFixed) return "it is too short for a metadata record";
    const uint8_t *record = image.data();
    uint32_t recordLength = Word(record);
    if (!LengthRuleHolds(recordLength)) return "its metadata record (at byte 0) has an impossible length";
    if (Word(record + 8) != 1) return "its metadata record is not one of a pair image (kind 1)";
    uint64_t extent = uint64_t(recordLength) + Word(record + 4);
    if (extent > image.size())
        return "its record and data (" + std::to_string(extent) + " bytes) reach beyond the file (" + std::to_string(image.size()) + ")";
    if (!DigestMatches(record, image.data() + recordLength, Word(record + 4))) return "its SHA-256 digest does not match the record";
    return "";
}

uint64_t PairImageExtent(const uint8_t *stream, size_t available) {
    if (available < kRecordFixed || !LengthRuleHolds(Word(stream))) return 0;
    return uint64_t(Word(stream)) + Word(stream + 4);
}

}  // namespace nvkeep_tool
