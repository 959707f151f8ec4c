// SPDX-License-Identifier: MIT
// The operations on an item record: filling it, reading it back, comparing
// it with a text. The record, its checksum and its validity rule are
// stated in format.h (ItemRecord, CalcChecksum, IsRecordValid).
#pragma once

#include <cstdint>

#include "format.h"

namespace nvkeep {

int StoreItem(const char *text, ItemRecord *record);
int RetrieveItem(const ItemRecord *record, char *destination, uint32_t size);
int ValidateAndCompareItem(const char *text, const ItemRecord *record);

}  // namespace nvkeep
