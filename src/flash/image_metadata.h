// SPDX-License-Identifier: MIT
// The metadata record of an image: lengths, kind, version text, digest.
// Fields are little-endian 32-bit words at fixed offsets.
#pragma once

#include <cstdint>
#include <cstring>

#include "geometry.h"

namespace nvkeep {

constexpr uint32_t kMetadataFixedSize = 140;
constexpr uint32_t kMetadataMaxSize = 280;
constexpr uint32_t kRecordLengthOffset = 0;
constexpr uint32_t kDataLengthOffset = 4;
constexpr uint32_t kImageKindOffset = 8;
constexpr uint32_t kVersionTextOffset = 12;
constexpr uint32_t kVersionTextSize = 96;
constexpr uint32_t kDigestOffset = 108;
constexpr uint32_t kDigestSize = 32;

constexpr uint32_t kImageKindSingle = 0;  // partitions 1..3
constexpr uint32_t kImageKindPair = 1;    // partitions 7, 8

// Single-block copies keep the record's first 140 bytes at the end of the
// block and its further bytes in the 140 bytes before them.
constexpr uint32_t kSingleRecordOffset = kEraseBlockSize - kMetadataFixedSize;         // 130932
constexpr uint32_t kSingleFurtherOffset = kSingleRecordOffset - kMetadataFixedSize;  // 130792

inline uint32_t LoadWord(const uint8_t *bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// 140..280 and a multiple of 4 (the unsigned difference catches values below 140).
inline bool RecordLengthOk(uint32_t recordLength) {
    return recordLength - kMetadataFixedSize <= kMetadataMaxSize - kMetadataFixedSize &&
           recordLength % 4 == 0;
}

// The record rules in their order: length, kind, extent. The data begins
// at the record's end in the pair, at byte 0 of the block in the copies;
// either way it must lie within the bytes read, so the digest never reads
// beyond them. The callers make sure that the record's fixed part lies
// within them.
inline bool RecordAccepted(const uint8_t *record, uint32_t kind, bool dataAfterRecord, uint32_t bytesRead) {
    const uint32_t recordLength = LoadWord(record + kRecordLengthOffset);
    if (!RecordLengthOk(recordLength)) return false;
    if (LoadWord(record + kImageKindOffset) != kind) return false;
    const uint64_t dataStart = dataAfterRecord ? recordLength : 0;
    return dataStart + LoadWord(record + kDataLengthOffset) <= bytesRead;
}

}  // namespace nvkeep
