// SPDX-License-Identifier: MIT
// The item record: a 28-byte zero-padded text and its checksum, byte for
// byte the same in the shared cache, the nvdata file and the flash.
#pragma once

#include <cstdint>

#include "geometry.h"

namespace nvkeep {

struct ItemRecord {
    char text[kItemTextSize];
    uint32_t checksum;  // little-endian on every target we build for
};
static_assert(sizeof(ItemRecord) == kItemRecordSize, "an item record is 32 bytes in every tier");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are stored little-endian");

// CRC-32 (reflected 0xEDB88320), register starts at all ones, no final complement.
uint32_t CalcChecksum(const void *data, uint32_t length);

// True when the record's checksum matches its 28 text bytes.
bool IsRecordValid(const ItemRecord &record);

int StoreItem(const char *text, ItemRecord *record);
int RetrieveItem(const ItemRecord *record, char *destination, uint32_t size);
int ValidateAndCompareItem(const char *text, const ItemRecord *record);

}  // namespace nvkeep
