// SPDX-License-Identifier: MIT
// The rules by which the library judges what the flash holds of the item
// store, applied by the tool to the blocks it reads with
// Flash_Partition_Read: a record's checksum, the factory area's records and
// its production-mode rule, and whether a settings copy is whole.
#pragma once

#include <cstdint>

#include "context.h"

namespace nvkeep_tool {

constexpr uint32_t kFactoryFirst = 200, kFactoryLast = 297;
constexpr uint32_t kSettingsFirst = 100, kSettingsLast = 163;

// Whether every record of the factory area (items 200..296, at byte 65536
// of partition 0's block) has a matching checksum.
bool FactoryRecordsSound(const uint8_t *block);

// The factory area refuses commits once the phone is in production mode.
// The library decides that from the flash copy of item 292 (never the
// cache's): open only when it is a sound record whose text starts with '0'.
bool ProductionModeByRecord(const uint8_t *block);

// The same, read from the flash; a flash that cannot be read counts as
// production mode, as it does for the library.
bool InProductionMode(Context &ctx);

// Whether a settings copy (one block of partition 4, 5 or 6) is whole: every
// record of items 100..162 and the raw region's checksum sound. A load or a
// commit takes the first whole copy.
bool SettingsCopyWhole(const uint8_t *block);

}  // namespace nvkeep_tool
