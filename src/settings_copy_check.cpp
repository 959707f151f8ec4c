// SPDX-License-Identifier: MIT
// The judgement of a settings copy by its bytes alone (settings_copies.h):
// its item records and its raw checksum. No flash access.
#include <cstring>

#include "item.h"
#include "settings_block.h"
#include "settings_copies.h"

namespace nvkeep {
namespace {

constexpr uint32_t kItemRecordCount = kSettingsLast - kSettingsFirst;  // 63

bool RecordsSound(const uint8_t *image) {
    for (uint32_t i = 0; i < kItemRecordCount; ++i) {
        ItemRecord record;
        memcpy(&record, image + i * sizeof record, sizeof record);
        if (!IsRecordValid(record)) return false;
    }
    return true;
}

bool RegionIntact(const uint8_t *image) {
    uint32_t stored;
    memcpy(&stored, image + kRawChecksumOffset, sizeof stored);
    return CalcChecksum(image + kRawDataOffset, kRawDataSize) == stored;
}

}  // namespace

CopyState JudgeSettingsCopy(const uint8_t *image, size_t length) {
    if (image == nullptr || length < kSettingsBlockSize || !RegionIntact(image)) return CopyState::kReadable;
    return RecordsSound(image) ? CopyState::kWhole : CopyState::kRegionIntact;
}

}  // namespace nvkeep
