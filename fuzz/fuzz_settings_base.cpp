// SPDX-License-Identifier: MIT
// The base a load, a commit and a raw write take from the three settings
// copies, with the flash replaced by the input: each copy's read answer and
// bytes. The base is checked against a rule written apart from the
// library's: the first whole copy that another agrees with, else the first
// whole copy; with none whole, every record from the first copy where it is
// sound and the raw region from the first copy where it is intact.
// Input: per copy one byte of choices, then one byte per record.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "format.h"
#include "fuzz_support.h"
#include "nvkeep.h"
#include "settings_copies.h"

using namespace nvkeep;
using nvfuzz::Require;

namespace {

constexpr uint32_t kCopies = format::kSettingsCopies;
constexpr uint32_t kRecords = format::kSettingsLast - format::kSettingsFirst;

// A copy as the input describes it, and what its read answers.
enum class Answer { kOk, kBadRecord, kEccFailed, kNothing };
struct Copy {
    Answer answer;
    uint8_t bytes[format::kSettingsBlockSize];
};
Copy copies[kCopies];

void PutRecord(uint8_t *block, uint32_t position, uint8_t choice) {
    ItemRecord record{};
    snprintf(record.text, sizeof record.text, "v%u", choice & 0x0Fu);  // few values: copies often agree
    record.checksum = CalcChecksum(record.text, sizeof record.text);
    if (choice & 0x80u) record.checksum ^= 1;  // damaged
    memcpy(block + position * format::kItemRecordSize, &record, sizeof record);
}

bool Sound(const uint8_t *block, uint32_t position) {
    return format::RecordsValid(block + position * format::kItemRecordSize, 1);
}

bool Whole(const Copy &copy) {
    return copy.answer == Answer::kOk && format::RecordsValid(copy.bytes, kRecords) &&
           format::RawRegionIntact(copy.bytes);
}

// What a reader's buffer holds after the read.
bool GivesBytes(const Copy &copy) { return copy.answer != Answer::kNothing; }

}  // namespace

// The flash layer, as the input says. Writes are not made here.
extern "C" int Flash_Partition_Read(uint32_t partition, void *buf, uint32_t len) {
    const uint32_t at = partition - format::kSettingsPartitions[0];
    if (at >= kCopies || len != format::kSettingsBlockSize) return NVKEEP_ERROR;
    const Copy &copy = copies[at];
    if (GivesBytes(copy)) memcpy(buf, copy.bytes, len);
    switch (copy.answer) {
    case Answer::kOk:
        return format::RecordsValid(copy.bytes, format::kSettingsCheckedRecords) ? NVKEEP_OK : NVKEEP_FLASH_BAD_RECORD;
    case Answer::kBadRecord:
        return NVKEEP_FLASH_BAD_RECORD;
    case Answer::kEccFailed:
    case Answer::kNothing:
        break;
    }
    return NVKEEP_ERROR;
}

extern "C" int Flash_Partition_Write(uint32_t, const void *, uint32_t) { return NVKEEP_ERROR; }

NVFUZZ_QUIET

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kCopies * (1 + kRecords)) return -1;
    for (uint32_t c = 0; c < kCopies; ++c) {
        const uint8_t *in = data + c * (1 + kRecords);
        Copy &copy = copies[c];
        copy.answer = static_cast<Answer>(in[0] & 3u);
        memset(copy.bytes, 0xA0 + c, format::kSettingsBlockSize);  // the bytes between, told apart by copy
        for (uint32_t i = 0; i < kRecords; ++i) PutRecord(copy.bytes, i, in[1 + i]);
        // Region: one of two contents, its checksum sealed or not.
        memset(copy.bytes + format::kRawDataOffset, (in[0] & 4u) ? 0x11 : 0x22, 64);
        format::StoreLe32(copy.bytes + format::kRawChecksumOffset,
                          CalcChecksum(copy.bytes + format::kRawDataOffset, format::kRawDataSize));
        if (in[0] & 8u) copy.bytes[format::kRawChecksumOffset] ^= 1;
        if (copy.answer == Answer::kOk && !format::RecordsValid(copy.bytes, format::kSettingsCheckedRecords)) {
            copy.answer = Answer::kBadRecord;
        }
    }

    static uint8_t image[format::kSettingsBlockSize];
    const Base base = ReadBase(image);

    // The whole copy a load takes.
    int expected = -1;
    for (uint32_t c = 0; c < kCopies && expected < 0; ++c) {
        for (uint32_t d = 0; d < kCopies && Whole(copies[c]); ++d) {
            if (d != c && Whole(copies[d]) &&
                memcmp(copies[c].bytes, copies[d].bytes, kRecords * format::kItemRecordSize) == 0 &&
                memcmp(copies[c].bytes + format::kRawChecksumOffset, copies[d].bytes + format::kRawChecksumOffset,
                       format::kSettingsBlockSize - format::kRawChecksumOffset) == 0) {
                expected = static_cast<int>(c);
                break;
            }
        }
    }
    for (uint32_t c = 0; c < kCopies && expected < 0; ++c) {
        if (Whole(copies[c])) expected = static_cast<int>(c);
    }
    if (expected >= 0) {
        Require(base.kind == BaseKind::kWholeCopy && base.copy == expected, "the whole copy the rule names");
        Require(memcmp(image, copies[expected].bytes, format::kSettingsBlockSize) == 0, "the whole copy's bytes");
        return 0;
    }

    // None whole: record by record, the region from the first intact one.
    bool anything = false;
    for (uint32_t i = 0; i < kRecords; ++i) {
        for (uint32_t c = 0; c < kCopies; ++c) {
            if (!GivesBytes(copies[c]) || !Sound(copies[c].bytes, i)) continue;
            anything = true;
            Require(memcmp(image + i * format::kItemRecordSize, copies[c].bytes + i * format::kItemRecordSize,
                           format::kItemRecordSize) == 0,
                    "each record from the first copy where it is sound");
            break;
        }
    }
    for (uint32_t c = 0; c < kCopies; ++c) {
        if (!GivesBytes(copies[c]) || !format::RawRegionIntact(copies[c].bytes)) continue;
        anything = true;
        Require(memcmp(image + format::kRawChecksumOffset, copies[c].bytes + format::kRawChecksumOffset,
                       format::kSettingsBlockSize - format::kRawChecksumOffset) == 0,
                "the region from the first copy where it is intact");
        break;
    }
    Require(base.kind == (anything ? BaseKind::kComposed : BaseKind::kNone), "composed exactly when anything checks");
    return 0;
}
