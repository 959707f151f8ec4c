// The persistent tiers. Each takes the cache's item array and a half-open
// range of item indexes; the record of item `first` goes to the start of the
// tier's storage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "item.h"

namespace nvkeep {

// Persistent ranges, half-open.
constexpr uint32_t kNvdataFirst = 0, kNvdataLast = 26;
constexpr uint32_t kSettingsFirst = 100, kSettingsLast = 163;
constexpr uint32_t kFactoryFirst = 200, kFactoryLast = 297;

// The rule of the commits that rewrite a medium in place of the cache's
// range: image holds the medium's current records, that of item `first`
// at its start. Dirty cache records with a good checksum go into it; clean
// cache records with a bad checksum (a tier the load could not read, or a
// damaged region) are repaired from it; every other record of the medium
// stays as it is. Returns the number of cache records that got a valid
// record from the medium.
uint32_t MergeIntoImage(ItemRecord *items, uint32_t first, uint32_t last, uint8_t *image);

// Nvdata file, items 0..25.
int OpenNvdata(int32_t length);
int ReadNvdata(ItemRecord *items, uint32_t first, uint32_t last);
int WriteNvdata(ItemRecord *items, uint32_t first, uint32_t last);
int ClearNvdata();

// Boot environment import of items 201, 202, 207, 208, 209.
int ReadEnv(ItemRecord *items);

// The value in the environment tool's answer, as fgets would take it (up to
// and including the first newline, at most size - 1 characters) less one
// newline at its end; the rest of the answer is read away to its end. Stops
// at deadlineMs of the monotonic clock (NowMs).
enum class Answer { kRead, kFailed, kTimedOut };
Answer ReadFirstLine(int fd, char *value, size_t size, int64_t deadlineMs);
int64_t NowMs();

// Factory area, items 200..296, with the production-mode guard.
int ReadFactoryItems(ItemRecord *items, uint32_t first, uint32_t last);
int WriteFactoryItems(ItemRecord *items, uint32_t first, uint32_t last);

// Redundant settings blocks, items 100..162.
int ReadFlashItems(ItemRecord *items, uint32_t first, uint32_t last);
int WriteFlashItems(ItemRecord *items, uint32_t first, uint32_t last);

}  // namespace nvkeep
