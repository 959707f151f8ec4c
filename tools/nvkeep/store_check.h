// SPDX-License-Identifier: MIT
// The rules by which the library judges what the flash holds of the item
// store (format.h), applied by the tool to the blocks it reads with
// Flash_Partition_Read: the factory area's records and its production-mode
// rule, and whether a settings copy is whole.
#pragma once

#include <cstdint>

#include "context.h"
#include "format.h"

namespace nvkeep_tool {

namespace format = nvkeep::format;

// Whether every record of the factory area (items 200..296) of partition
// 0's block has a matching checksum.
bool FactoryRecordsSound(const uint8_t *block);

// The factory area refuses commits once the phone is in production mode,
// which the flash copy of item 292 tells (never the cache's).
bool ProductionModeByRecord(const uint8_t *block);

// The same, read from the flash; a flash that cannot be read counts as
// production mode, as it does for the library.
bool InProductionMode(Context &ctx);

// Whether a settings copy (one block of partition 4, 5 or 6) is whole: every
// record of items 100..162 and the raw region's checksum sound. A load or a
// commit takes the first whole copy.
bool SettingsCopyWhole(const uint8_t *block);

}  // namespace nvkeep_tool
