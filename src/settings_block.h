// SPDX-License-Identifier: MIT
// Layout of a settings block (the erase block at the start of partitions
// 4, 5 and 6, holding item records and the raw settings region), under the
// names the library's files use. It is stated in format.h.
#pragma once

#include <cstdint>

#include "format.h"
#include "geometry.h"

namespace nvkeep {

using format::kRawChecksumOffset;
using format::kRawDataOffset;
using format::kRawDataSize;
using format::kSettingsBlockSize;
using format::kSettingsPartitions;

}  // namespace nvkeep
