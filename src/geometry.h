// SPDX-License-Identifier: MIT
// The device's fixed figures: the flash's erase block, the item table and
// the persistent ranges of items. Every file of the library takes them
// from here; the public ones come from nvkeep.h.
#pragma once

#include <cstdint>

#include "nvkeep.h"

namespace nvkeep {

// Erase block of the flash (128 KiB). The MTD layer takes the size from the
// device; the partition layer and the tiers work in steps of this one.
constexpr uint32_t kEraseBlockSize = 131072;

// Item table: indexes 0 .. kItemCount - 1, texts of at most kItemTextMax
// characters in records of kItemRecordSize bytes (item.h).
constexpr uint32_t kItemCount = NVKEEP_ITEM_COUNT;     // 297
constexpr uint32_t kItemTextMax = NVKEEP_ITEM_TEXT_MAX;  // 27
constexpr uint32_t kItemTextSize = kItemTextMax + 1;    // text field, NUL included
constexpr uint32_t kItemRecordSize = 32;

// Persistent ranges, half-open; the items between them live only in the
// shared region.
constexpr uint32_t kNvdataFirst = 0, kNvdataLast = 26;
constexpr uint32_t kSettingsFirst = 100, kSettingsLast = 163;
constexpr uint32_t kFactoryFirst = 200, kFactoryLast = kItemCount;  // 297

// The factory area: the records of items 200..296 from this byte of
// partition 0's first erase block, which also holds the partition table.
constexpr uint32_t kFactoryAreaOffset = 65536;

// Byte count of the records first .. last-1; 0 for an empty or reversed
// range, or one that reaches beyond the item table.
constexpr uint32_t RangeBytes(uint32_t first, uint32_t last) {
    return last <= first || last > kItemCount ? 0 : (last - first) * kItemRecordSize;
}

}  // namespace nvkeep
