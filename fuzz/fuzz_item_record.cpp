// SPDX-License-Identifier: MIT
// The item record as a medium may hold it: any 32 bytes of text and
// checksum, read into a buffer of any size and compared with any text.
// Input: the record (zero-padded to 32 bytes), one byte of buffer size,
// then the text.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "item.h"

using namespace nvkeep;
using nvfuzz::Require;

NVFUZZ_QUIET

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ItemRecord record{};
    memcpy(&record, data, size < sizeof record ? size : sizeof record);
    const uint8_t *rest = size > sizeof record ? data + sizeof record : nullptr;
    const size_t restSize = rest != nullptr ? size - sizeof record : 0;
    const uint32_t bufferSize = restSize > 0 ? rest[0] % 48 : 28;
    char text[64] = {};
    if (restSize > 1) memcpy(text, rest + 1, restSize - 1 < sizeof text - 1 ? restSize - 1 : sizeof text - 1);

    // The buffer has exactly its size, so a write past it is found.
    char *buffer = static_cast<char *>(malloc(bufferSize));
    if (bufferSize > 0) memset(buffer, '#', bufferSize);
    const ItemRecord before = record;
    const int read = RetrieveItem(&record, buffer, bufferSize);
    Require(memcmp(&before, &record, sizeof record) == 0, "reading changes nothing");
    if (read == 0) {
        Require(IsRecordValid(record), "only a valid record reads");
        const size_t length = strnlen(buffer, bufferSize);
        Require(length < bufferSize && length <= format::kItemTextMax, "the text and its NUL fit");
        Require(memcmp(buffer, record.text, length) == 0, "the text is the record's");
    } else if (bufferSize > 0) {
        Require(buffer[0] == '\0', "a failed read leaves the empty string");
    }
    free(buffer);

    if (ValidateAndCompareItem(text, &record) == 0) {
        Require(IsRecordValid(record) && strncmp(text, record.text, format::kItemTextMax) == 0,
                "equal only when equal");
    }
    ItemRecord stored{};
    if (StoreItem(text, &stored) == 0) {
        char back[format::kItemTextSize];
        Require(strlen(text) <= format::kItemTextMax, "only short texts are stored");
        Require(RetrieveItem(&stored, back, sizeof back) == 0 && strcmp(back, text) == 0, "a stored text reads back");
        Require(ValidateAndCompareItem(text, &stored) == 0, "a stored text compares equal");
    } else {
        Require(strlen(text) > format::kItemTextMax, "a short text is always stored");
    }
    return 0;
}
