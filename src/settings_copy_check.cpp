// SPDX-License-Identifier: MIT
// The judgement of a settings copy by its bytes alone (settings_copies.h):
// its item records and its raw checksum. No flash access.
#include "format.h"
#include "item.h"
#include "settings_copies.h"

namespace nvkeep {

bool RecordSound(const uint8_t *image, uint32_t position) {
    return format::RecordsValid(image + position * format::kItemRecordSize, 1);
}

CopyState JudgeSettingsCopy(const uint8_t *image, size_t length) {
    if (image == nullptr || length < format::kSettingsBlockSize || !format::RawRegionIntact(image)) {
        return CopyState::kReadable;
    }
    return format::RecordsValid(image, kRecordCount) ? CopyState::kWhole : CopyState::kRegionIntact;
}

}  // namespace nvkeep
