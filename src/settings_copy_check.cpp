// SPDX-License-Identifier: MIT
// The judgement of a settings copy by its bytes alone (settings_copies.h):
// its item records and its raw checksum. No flash access.
#include <cstring>

#include "item.h"
#include "settings_block.h"
#include "settings_copies.h"

namespace nvkeep {

bool RecordSound(const uint8_t *image, uint32_t position) {
    ItemRecord record;
    memcpy(&record, image + position * sizeof record, sizeof record);
    return IsRecordValid(record);
}

bool RegionIntact(const uint8_t *image) {
    uint32_t stored;
    memcpy(&stored, image + kRawChecksumOffset, sizeof stored);
    return CalcChecksum(image + kRawDataOffset, kRawDataSize) == stored;
}

CopyState JudgeSettingsCopy(const uint8_t *image, size_t length) {
    if (image == nullptr || length < kSettingsBlockSize || !RegionIntact(image)) return CopyState::kReadable;
    for (uint32_t i = 0; i < kRecordCount; ++i) {
        if (!RecordSound(image, i)) return CopyState::kRegionIntact;
    }
    return CopyState::kWhole;
}

}  // namespace nvkeep
