// SPDX-License-Identifier: MIT
// The device's fixed figures under the names the library's files use: the
// flash's erase block, the item table and the persistent ranges of items.
// They are stated in format.h.
#pragma once

#include <cstdint>

#include "format.h"
#include "nvkeep.h"

namespace nvkeep {

using format::kEraseBlockSize;
using format::kItemCount;
using format::kItemRecordSize;
using format::kItemTextMax;
using format::kItemTextSize;
using format::kFactoryFirst;
using format::kFactoryLast;
using format::kNvdataFirst;
using format::kNvdataLast;
using format::kSettingsFirst;
using format::kSettingsLast;
using format::kFactoryAreaOffset;
using format::RangeBytes;

}  // namespace nvkeep
