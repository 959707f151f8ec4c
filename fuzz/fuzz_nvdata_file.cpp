// SPDX-License-Identifier: MIT
// The nvdata file as the load finds it: any bytes, cut or extended with
// zeros to 26 records and loaded as they are; every record is then read
// and compared as the item calls do.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "item.h"
#include "tiers.h"

using namespace nvkeep;
using nvfuzz::Require;

NVFUZZ_QUIET

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ItemRecord items[format::kNvdataLast] = {};
    memcpy(items, data, size < sizeof items ? size : sizeof items);
    for (const ItemRecord &record : items) {
        char text[format::kItemTextSize];
        if (RetrieveItem(&record, text, sizeof text) != 0) {
            Require(!IsRecordValid(record) || strnlen(record.text, format::kItemTextSize) == format::kItemTextSize,
                    "a valid record with its NUL reads");
            continue;
        }
        Require(ValidateAndCompareItem(text, &record) == 0, "a record equals its own text");
        ItemRecord again{};
        Require(StoreItem(text, &again) == 0, "the text of a record can be stored");
        // Bytes after the text's NUL are kept by the record, not by the text;
        // a record without a NUL in its 28 bytes reads as its first 27.
        if (memcmp(&again, &record, sizeof record) != 0) {
            const size_t length = strlen(text);
            Require(memcmp(again.text, record.text, length) == 0, "the same text");
            Require(record.text[length] == '\0' || length == format::kItemTextMax, "the whole text");
        }
    }
    return 0;
}
