// SPDX-License-Identifier: MIT
// The persistent tiers. Each takes the cache's item array and a half-open
// range of item indexes; the record of item `first` goes to the start of the
// tier's storage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format.h"
#include "item.h"

namespace nvkeep {

// A code that no exported call passes on (the load does not look at its
// tiers' results): ReadFactoryItems and ReadFlashItems had no memory for the
// block image.
constexpr int kTierReadNoMemory = -2;

// The flash tiers' test of their arguments: false, after "p is NULL or end
// is less than start.", when items is NULL or the range is reversed.
bool TierArgumentsValid(const ItemRecord *items, uint32_t first, uint32_t last);

// The rule of the commits that rewrite a medium in place of the cache's
// range: image holds the medium's current records, that of item `first`
// at its start. Dirty cache records with a good checksum go into it; clean
// cache records with a bad checksum (a tier the load could not read, or a
// damaged region) are repaired from it. Returns the number of cache records
// that got a valid record from the medium. Clean cache records with a good
// checksum:
//   kCacheRecords: go into the image, so the medium holds what the cache
//     holds (the nvdata file is rewritten from the cache, which repairs a
//     file changed since the load; a settings commit without a readable
//     copy has a blank image, and would otherwise erase every item
//     committed before it).
//   kMediumRecords: stay as the medium has them: a settings copy is the
//     base of its commit, and the factory area keeps its identity values
//     where the boot environment's imports (201, 202, 207..209) differ.
//   reportEach: a line for each cache record with a bad checksum, as the
//     settings blocks print them.
enum class MergeBase { kCacheRecords, kMediumRecords };
uint32_t MergeIntoImage(ItemRecord *items, uint32_t first, uint32_t last, uint8_t *image,
                        MergeBase base = MergeBase::kMediumRecords, bool reportEach = false);

// Nvdata file, items 0..25, in its folder (which holds the block 0 journal
// too).
constexpr const char *kNvdataDir = "/KelmoDir/nvdata";
constexpr const char *kNvdataFilePath = "/KelmoDir/nvdata/EEPROM.dat";
int ReadNvdata(ItemRecord *items, uint32_t first, uint32_t last);
int WriteNvdata(ItemRecord *items, uint32_t first, uint32_t last);
int ClearNvdata();

// Boot environment import of items 201, 202, 207, 208, 209.
int ReadEnv(ItemRecord *items);
// The variables it reads, and the item each fills.
struct BootEnvRow {
    uint32_t dataIndex;
    const char *variable;
};
constexpr unsigned kBootEnvRows = 5;
extern const BootEnvRow BootEnvTable[kBootEnvRows];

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
