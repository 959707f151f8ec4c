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

// The checksum's tables, 16 KiB in all: half the L1 data cache of the
// phone's core, which has no CRC or carry-less multiply instructions.
//
// Slicing tables: kCrcTables[0] is the classic byte table; entry k of
// byte b is the register after b followed by k zero bytes, so that the
// words of a 12-byte block fold into the register with independent lookups.
// An item's 28 bytes are 12 + 12 + 4: three dependent folds.
constexpr int kSlices = 12;
// Long data runs as five CRCs side by side over interleaved words (a braid):
// each of them waits for its own register only, once per 20-byte block.
// Entry k of byte b is the register after b at byte k of its word followed
// by the block's other 19 - k bytes, which carries it to the braid's next
// word. Data shorter than kBraidMinimum bytes takes the slices alone.
constexpr int kBraids = 5;
constexpr uint32_t kBraidBlock = kBraids * 4;
constexpr uint32_t kBraidMinimum = 256;
using CrcTable = std::array<uint32_t, 256>;

constexpr std::array<CrcTable, kSlices + 4> MakeCrcTables() {
    // The slices, then the braid's four tables (the slices of 19 to 16 zero bytes).
    std::array<CrcTable, kSlices + 4> tables{};
    CrcTable zeros{};  // byte b followed by k zero bytes, for k = 0, 1, ...
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t crc = b;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        zeros[b] = crc;
    }
    tables[0] = zeros;
    for (uint32_t k = 1; k < kBraidBlock; ++k) {
        for (uint32_t b = 0; b < 256; ++b) zeros[b] = (zeros[b] >> 8) ^ tables[0][zeros[b] & 0xFFu];
        if (k < kSlices) tables[k] = zeros;
        if (k >= kBraidBlock - 4) tables[kSlices + (kBraidBlock - 1 - k)] = zeros;
    }
    return tables;
}

constexpr std::array<CrcTable, kSlices + 4> kCrcTables = MakeCrcTables();
static_assert(sizeof kCrcTables <= 16 * 1024, "the checksum's tables fit in 16 KiB");

inline uint32_t CrcByte(uint32_t crc, uint8_t byte) {
    return kCrcTables[0][(crc ^ byte) & 0xFFu] ^ (crc >> 8);
}

// Four table steps for the little-endian word w that follows the register.
inline uint32_t CrcWord(uint32_t w, int slice) {
    return kCrcTables[slice + 3][w & 0xFFu] ^ kCrcTables[slice + 2][(w >> 8) & 0xFFu] ^
           kCrcTables[slice + 1][(w >> 16) & 0xFFu] ^ kCrcTables[slice][w >> 24];
}

// The same for a braid's word, carried past the rest of its block.
inline uint32_t BraidWord(uint32_t w) {
    return kCrcTables[kSlices][w & 0xFFu] ^ kCrcTables[kSlices + 1][(w >> 8) & 0xFFu] ^
           kCrcTables[kSlices + 2][(w >> 16) & 0xFFu] ^ kCrcTables[kSlices + 3][w >> 24];
}

// Folds the given number of 20-byte blocks at p (4-byte aligned, at least
// two blocks) into crc. Kept out of line, so that short data does not pay
// for the braid's registers.
__attribute__((noinline)) uint32_t CrcBraided(uint32_t crc, const uint8_t *p, uint32_t blocks) {
    uint32_t c0 = crc, c1 = 0, c2 = 0, c3 = 0, c4 = 0;
    for (const uint8_t *last = p + (blocks - 1) * kBraidBlock; p != last; p += kBraidBlock) {
        const uint32_t w0 = format::LoadLe32(p) ^ c0, w1 = format::LoadLe32(p + 4) ^ c1,
                       w2 = format::LoadLe32(p + 8) ^ c2, w3 = format::LoadLe32(p + 12) ^ c3,
                       w4 = format::LoadLe32(p + 16) ^ c4;
        c0 = BraidWord(w0);
        c1 = BraidWord(w1);
        c2 = BraidWord(w2);
        c3 = BraidWord(w3);
        c4 = BraidWord(w4);
    }
    // The last block joins the five registers word by word, in order.
    uint32_t joined = CrcWord(format::LoadLe32(p) ^ c0, 0);
    joined = CrcWord(format::LoadLe32(p + 4) ^ c1 ^ joined, 0);
    joined = CrcWord(format::LoadLe32(p + 8) ^ c2 ^ joined, 0);
    joined = CrcWord(format::LoadLe32(p + 12) ^ c3 ^ joined, 0);
    return CrcWord(format::LoadLe32(p + 16) ^ c4 ^ joined, 0);
}
static_assert(kBraids == 5, "CrcBraided keeps five registers");

// Length of the record's text, never looking past its 28 bytes.
uint32_t RecordTextLength(const ItemRecord &record) {
    const size_t length = strnlen(record.text, format::kItemTextSize);
    // Unterminated: 27 characters.
    return length < format::kItemTextSize ? static_cast<uint32_t>(length) : format::kItemTextMax;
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
    if (length >= kBraidMinimum) {
        const uint32_t blocks = length / kBraidBlock;
        crc = CrcBraided(crc, p, blocks);
        p += blocks * kBraidBlock;
        length -= blocks * kBraidBlock;
    }
    while (length >= 12) {
        crc = CrcWord(format::LoadLe32(p) ^ crc, 8) ^ CrcWord(format::LoadLe32(p + 4), 4) ^
              CrcWord(format::LoadLe32(p + 8), 0);
        p += 12;
        length -= 12;
    }
    if (length >= 8) {
        crc = CrcWord(format::LoadLe32(p) ^ crc, 4) ^ CrcWord(format::LoadLe32(p + 4), 0);
        p += 8;
        length -= 8;
    }
    if (length >= 4) {
        crc = CrcWord(format::LoadLe32(p) ^ crc, 0);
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
    return record.checksum == CalcChecksum(record.text, format::kItemTextSize);
}

int StoreItem(const char *text, ItemRecord *record) {
    size_t length = strlen(text);
    if (length > format::kItemTextMax) {
        NVLOG("Data is too long (%u), cannot exceed %u characters\n", static_cast<unsigned>(length),
              format::kItemTextMax);
        return NVKEEP_ERROR;
    }
    memset(record->text, 0, format::kItemTextSize);
    memcpy(record->text, text, length + 1);
    record->checksum = CalcChecksum(record->text, format::kItemTextSize);
    return NVKEEP_OK;
}

int RetrieveItem(const ItemRecord *record, char *destination, uint32_t size) {
    uint32_t calculated = CalcChecksum(record->text, format::kItemTextSize);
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
    uint32_t calculated = CalcChecksum(record->text, format::kItemTextSize);
    if (calculated != record->checksum) {
        NVLOG("checksum mismatch, expected=0x%08x, calculated=0x%08x\n", record->checksum, calculated);
        return -1;
    }
    return strncmp(text, record->text, format::kItemTextMax) == 0 ? 0 : -1;
}

}  // namespace nvkeep
