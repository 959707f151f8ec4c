// SPDX-License-Identifier: MIT
// Binary values kept as upper-case hexadecimal text over a run of items:
// 27 characters per item, items base..base+10 for the first eleven chunks,
// then base+22 onward (the run jumps by eleven, so two values whose bases
// are eleven apart interleave). A value is read as one copy of its items
// (no writer's change in between) and written and committed under one
// hold of the writer side, so that no other process sees or commits a mix
// of two values.
#include <cstdint>
#include <cstring>

#include "cache.h"
#include "load_commit.h"
#include "format.h"
#include "log.h"
#include "nvkeep.h"
#include "owners.h"

namespace nvkeep {
namespace {

constexpr uint32_t kChunkChars = format::kItemTextMax;  // 27
constexpr uint32_t kChunkBufferSize = kChunkChars + 1;

// Largest lengths whose text sizes (2 * length + 1 for writing,
// 2 * (length + 28) for reading) still fit in 32 bits.
constexpr uint32_t kMaxWriteLength = (UINT32_MAX - 1) / 2;
constexpr uint32_t kMaxReadLength = UINT32_MAX / 2 - kChunkBufferSize;

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The item of chunk k (format.h). A base beyond the item table fails at
// chunk 0, so the run never wraps around onto low items.
constexpr uint32_t ChunkItem(uint32_t base, uint32_t chunk) { return format::ValueChunkItem(base, chunk); }

// '0'..'9' give 0..9, everything else counts from 'A' = 10; no character
// is refused.
uint32_t DigitValue(unsigned char c) { return c <= '9' ? c - 48u : c - 55u; }

// NvKeep_Read of one chunk's item from the value's copy: NVKEEP_OK only
// for a text that is read and committed.
int ReadChunk(uint32_t item, const ItemCopy &copy, char *text, uint32_t size) {
    int dirty = 0;
    if (ReadItemCopy(item, copy, text, size, &dirty) != NVKEEP_OK) return NVKEEP_ERROR;
    return dirty ? NVKEEP_UNCOMMITTED : NVKEEP_OK;
}

}  // namespace
}  // namespace nvkeep

using namespace nvkeep;

extern "C" {

int NvKeep_Write_Buffer(const void *data, uint32_t length, uint32_t base) {
    NVKEEP_CALL();
    if (data == nullptr || length > kMaxWriteLength) return NVKEEP_ERROR;
    const uint32_t textLength = 2 * length;
    HeapArray<char> text = Allocate<char>(static_cast<size_t>(textLength) + 1);
    if (!text) return NVKEEP_ERROR;

    const auto *bytes = static_cast<const unsigned char *>(data);
    for (uint32_t i = 0; i < length; ++i) {
        text[2 * i] = kHexDigits[bytes[i] >> 4];
        text[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
    }
    text[textLength] = '\0';

    const uint32_t chunks = textLength / kChunkChars + (textLength % kChunkChars != 0 ? 1 : 0);
    CacheLock lock(CacheLock::kWrite);
    if (lock.Failed()) return NVKEEP_ERROR;
    // One change: a reader copies the value's chunks all before or all
    // after it.
    HeapArray<char> chunkTexts = Allocate<char>(static_cast<size_t>(chunks) * kChunkBufferSize);
    HeapArray<const char *> texts = Allocate<const char *>(chunks);
    HeapArray<uint32_t> items = Allocate<uint32_t>(chunks);
    if (chunks != 0 && (!chunkTexts || !texts || !items)) return NVKEEP_ERROR;
    for (uint32_t chunk = 0; chunk < chunks; ++chunk) {
        char *chunkText = chunkTexts.get() + static_cast<size_t>(chunk) * kChunkBufferSize;
        const uint32_t position = chunk * kChunkChars;
        const uint32_t left = textLength - position;
        std::memset(chunkText, 0, kChunkBufferSize);
        std::memcpy(chunkText, text.get() + position, left < kChunkChars ? left : kChunkChars);
        texts[chunk] = chunkText;
        items[chunk] = ChunkItem(base, chunk);
    }
    if (WriteCacheItems(items.get(), texts.get(), chunks) != NVKEEP_OK) return NVKEEP_ERROR;
    // Without a region there is nothing to commit.
    return lock.Held() && DoCommitLocked() == NVKEEP_OK ? NVKEEP_OK : NVKEEP_BUFFER_NOT_COMMITTED;
}

int NvKeep_Read_Buffer(void *output, uint32_t length, uint32_t base) {
    NVKEEP_CALL();
    if (output == nullptr || length > kMaxReadLength) return NVKEEP_ERROR;
    const uint32_t capacity = 2 * (length + kChunkBufferSize);
    HeapArray<char> text = Allocate<char>(capacity);
    if (!text) return NVKEEP_ERROR;
    uint32_t textLength = 0;

    // One chunk more than the writer wrote when 2 * length is a multiple of 27.
    const uint32_t chunks = 2 * length / kChunkChars + 1;
    CacheLock lock(CacheLock::kRead);
    if (lock.Failed()) return NVKEEP_ERROR;
    // The items of the chunks up to the first beyond the table (whose read
    // fails and ends the value), copied as one view.
    uint32_t items[format::kItemCount];
    uint32_t copied = 0;
    while (copied < chunks && copied < format::kItemCount && ChunkItem(base, copied) < format::kItemCount) {
        items[copied] = ChunkItem(base, copied);
        ++copied;
    }
    HeapArray<ItemCopy> copies = Allocate<ItemCopy>(copied);
    if (!copies) return NVKEEP_ERROR;
    // Whole chunks of one write: the writer changes them all in one change.
    // A chunk that is dirty (its commit has not ended) makes the value
    // unreadable, as a reader never waits for a commit's flash work.
    if (HasCache() && !CopyItems(items, copied, copies.get())) return NVKEEP_ERROR;

    int status = NVKEEP_OK;
    for (uint32_t chunk = 0; chunk < chunks; ++chunk) {
        char chunkText[kChunkBufferSize];
        // Without a region, or beyond the table, ReadCache says why.
        int dirty = 0;
        const int read = chunk < copied && HasCache()
                             ? ReadChunk(items[chunk], copies[chunk], chunkText, sizeof chunkText)
                             : ReadCache(ChunkItem(base, chunk), chunkText, sizeof chunkText, &dirty);
        // An uncommitted chunk (result 1) is as unreadable as a failed one.
        if (read != NVKEEP_OK) {
            // Only a chunk of the first run makes the value unreadable.
            status = chunk < format::kValueFirstRunChunks ? NVKEEP_ERROR : NVKEEP_OK;
            break;
        }
        chunkText[kChunkChars] = '\0';
        const uint32_t chunkLength = static_cast<uint32_t>(std::strlen(chunkText));
        std::memcpy(text.get() + textLength, chunkText, chunkLength);
        textLength += chunkLength;
    }

    // A byte whose two characters are not both in the joined text is 0:
    // the decoding never reads past what was read.
    auto *bytes = static_cast<unsigned char *>(output);
    for (uint32_t i = 0; i < length; ++i) {
        if (2 * i + 1 >= textLength) {
            bytes[i] = 0;
            continue;
        }
        const auto high = static_cast<unsigned char>(text[2 * i]);
        const auto low = static_cast<unsigned char>(text[2 * i + 1]);
        bytes[i] = static_cast<unsigned char>((16 * DigitValue(high) + DigitValue(low)) & 0xff);
    }
    return status;
}

}  // extern "C"
