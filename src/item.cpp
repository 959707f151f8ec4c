// SPDX-License-Identifier: MIT
// The item record: filling it, reading it back, comparing it with a text,
// and the checksum that guards it.
#include "item.h"

#include <array>
#include <cstring>

#include "log.h"
#include "nvkeep.h"

namespace nvkeep {
namespace {

constexpr const char *kLogUnit = "item";

// Slicing tables: kCrcTables[0] is the classic byte table; kCrcTables[k][b]
// is the register after byte b followed by k zero bytes, so that the words
// of a 32-byte block fold into the register with independent lookups.
// Thirty-two slices measured fastest (sixteen ran at 0.8 of zlib's speed).
constexpr int kSlices = 32;
using CrcTables = std::array<std::array<uint32_t, 256>, kSlices>;

constexpr CrcTables MakeCrcTables() {
    CrcTables tables{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t crc = b;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        tables[0][b] = crc;
    }
    for (int k = 1; k < kSlices; ++k) {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t prev = tables[k - 1][b];
            tables[k][b] = (prev >> 8) ^ tables[0][prev & 0xFFu];
        }
    }
    return tables;
}

constexpr CrcTables kCrcTables = MakeCrcTables();

inline uint32_t CrcByte(uint32_t crc, uint8_t byte) {
    return kCrcTables[0][(crc ^ byte) & 0xFFu] ^ (crc >> 8);
}

// Four table steps for the little-endian word w that follows the register.
inline uint32_t CrcWord(uint32_t w, int slice) {
    return kCrcTables[slice + 3][w & 0xFFu] ^ kCrcTables[slice + 2][(w >> 8) & 0xFFu] ^
           kCrcTables[slice + 1][(w >> 16) & 0xFFu] ^ kCrcTables[slice][w >> 24];
}

inline uint32_t LoadWord(const uint8_t *p) {
    uint32_t w;
    memcpy(&w, p, sizeof w);  // aligned here; memcpy keeps the access well-defined
    return w;
}

// Length of the record's text, never looking past its 28 bytes.
uint32_t RecordTextLength(const ItemRecord &record) {
    const size_t length = strnlen(record.text, kItemTextSize);
    return length < kItemTextSize ? static_cast<uint32_t>(length) : kItemTextMax;  // unterminated: 27 characters
}

// Copies n bytes, at most 28, in two fixed-size moves that may overlap:
// item texts are short, and a call into the C library would cost more than
// the copy.
inline void CopyText(char *destination, const char *source, uint32_t n) {
    if (n >= 16) {
        memcpy(destination, source, 16);
        memcpy(destination + n - 16, source + n - 16, 16);
    } else if (n >= 8) {
        memcpy(destination, source, 8);
        memcpy(destination + n - 8, source + n - 8, 8);
    } else if (n >= 4) {
        memcpy(destination, source, 4);
        memcpy(destination + n - 4, source + n - 4, 4);
    } else if (n > 0) {
        destination[0] = source[0];
        destination[n / 2] = source[n / 2];
        destination[n - 1] = source[n - 1];
    }
}

}  // namespace

uint32_t CalcChecksum(const void *data, uint32_t length) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t crc = 0xFFFFFFFFu;

    while (length > 0 && (reinterpret_cast<uintptr_t>(p) & 3u) != 0) {
        crc = CrcByte(crc, *p++);
        --length;
    }
    while (length >= 32) {
        crc = CrcWord(LoadWord(p) ^ crc, 28) ^ CrcWord(LoadWord(p + 4), 24) ^
              CrcWord(LoadWord(p + 8), 20) ^ CrcWord(LoadWord(p + 12), 16) ^
              CrcWord(LoadWord(p + 16), 12) ^ CrcWord(LoadWord(p + 20), 8) ^
              CrcWord(LoadWord(p + 24), 4) ^ CrcWord(LoadWord(p + 28), 0);
        p += 32;
        length -= 32;
    }
    // The remaining whole words in at most three folds (an item's 28 bytes
    // are 16 + 8 + 4), so that few lookups wait for the register.
    if (length >= 16) {
        crc = CrcWord(LoadWord(p) ^ crc, 12) ^ CrcWord(LoadWord(p + 4), 8) ^
              CrcWord(LoadWord(p + 8), 4) ^ CrcWord(LoadWord(p + 12), 0);
        p += 16;
        length -= 16;
    }
    if (length >= 8) {
        crc = CrcWord(LoadWord(p) ^ crc, 4) ^ CrcWord(LoadWord(p + 4), 0);
        p += 8;
        length -= 8;
    }
    if (length >= 4) {
        crc = CrcWord(LoadWord(p) ^ crc, 0);
        p += 4;
        length -= 4;
    }
    while (length > 0) {
        crc = CrcByte(crc, *p++);
        --length;
    }
    return crc;
}

bool IsRecordValid(const ItemRecord &record) {
    return record.checksum == CalcChecksum(record.text, kItemTextSize);
}

int StoreItem(const char *text, ItemRecord *record) {
    size_t length = strlen(text);
    if (length > kItemTextMax) {
        NVLOG("Data is too long (%u), cannot exceed %u characters\n", static_cast<unsigned>(length),
              kItemTextMax);
        return NVKEEP_ERROR;
    }
    memset(record->text, 0, kItemTextSize);
    memcpy(record->text, text, length + 1);
    record->checksum = CalcChecksum(record->text, kItemTextSize);
    return NVKEEP_OK;
}

int RetrieveItem(const ItemRecord *record, char *destination, uint32_t size) {
    uint32_t calculated = CalcChecksum(record->text, kItemTextSize);
    if (calculated != record->checksum) {
        NVLOG("Checksum mismatch, expected=0x%08x, calculated=0x%08x\n", record->checksum, calculated);
    } else {
        uint32_t length = RecordTextLength(*record);
        uint32_t need = length + 1;
        if (size < need) {
            NVLOG("Buffer size too small (%u), needs at least %u bytes\n", size, need);
        } else {
            CopyText(destination, record->text, length);
            destination[length] = '\0';
            return NVKEEP_OK;
        }
    }
    if (size != 0) destination[0] = '\0';
    return NVKEEP_ERROR;
}

int ValidateAndCompareItem(const char *text, const ItemRecord *record) {
    uint32_t calculated = CalcChecksum(record->text, kItemTextSize);
    if (calculated != record->checksum) {
        NVLOG("checksum mismatch, expected=0x%08x, calculated=0x%08x\n", record->checksum, calculated);
        return -1;
    }
    return strncmp(text, record->text, kItemTextMax) == 0 ? 0 : -1;
}

}  // namespace nvkeep
