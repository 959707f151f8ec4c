// SPDX-License-Identifier: MIT
// Layout of a settings block: the erase block at the start of partitions
// 4, 5 and 6, holding item records and the raw settings region.
#pragma once

#include <cstdint>

#include "geometry.h"

namespace nvkeep {

constexpr uint32_t kSettingsBlockSize = kEraseBlockSize;
constexpr uint32_t kRawChecksumOffset = 16384;
constexpr uint32_t kRawDataOffset = 16416;
constexpr uint32_t kRawDataSize = kSettingsBlockSize - kRawDataOffset;
static_assert(kRawDataSize == NVKEEP_RAW_REGION_SIZE, "the region is what the header says");
constexpr uint32_t kSettingsPartitions[] = {4, 5, 6};

}  // namespace nvkeep
