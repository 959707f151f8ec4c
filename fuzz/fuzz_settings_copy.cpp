// SPDX-License-Identifier: MIT
// A settings copy as the flash holds it: the judgement that decides which
// copy a load, a commit and a raw write take. A copy judged whole must have
// every item record and the raw checksum sound, whatever its bytes; a
// shorter image is never more than readable. Input: one byte of choices,
// then the start of the block (the rest stays erased).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "format.h"
#include "fuzz_support.h"
#include "settings_copies.h"

using namespace nvkeep;
using nvfuzz::Require;

NVFUZZ_QUIET

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return -1;
    const bool sealRegion = (data[0] & 1) != 0;  // a raw checksum that matches
    const bool shortRead = (data[0] & 2) != 0;   // only the input's bytes
    const size_t given = size - 1 < format::kSettingsBlockSize ? size - 1 : format::kSettingsBlockSize;

    const size_t length = shortRead ? given : format::kSettingsBlockSize;
    // A short image gets exactly its bytes, so that a read past them is
    // found; a whole one reuses one block (an allocation per run is slow).
    static uint8_t block[format::kSettingsBlockSize];
    uint8_t *image = shortRead ? static_cast<uint8_t *>(malloc(length == 0 ? 1 : length)) : block;
    memset(image, 0xFF, length);
    memcpy(image, data + 1, given < length ? given : length);
    if (sealRegion && length == format::kSettingsBlockSize) {
        format::StoreLe32(image + format::kRawChecksumOffset,
                          CalcChecksum(image + format::kRawDataOffset, format::kRawDataSize));
    }

    const CopyState state = JudgeSettingsCopy(image, length);
    if (length < format::kSettingsBlockSize) Require(state == CopyState::kReadable, "a short image is only readable");
    if (state == CopyState::kWhole) {
        Require(format::RecordsValid(image, format::kSettingsLast - format::kSettingsFirst) &&
                    format::RawRegionIntact(image),
                "a whole copy has every record and the raw checksum sound");
    }
    if (shortRead) free(image);
    return 0;
}
