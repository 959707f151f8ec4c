// SPDX-License-Identifier: MIT
#include "store_check.h"

#include <vector>

#include "nvkeep.h"

namespace nvkeep_tool {

// Applies the format's checks to raw flash blocks. The block checks trust the caller to pass a
// full block, as they get no length; InProductionMode reads its own.
bool FactoryRecordsSound(const uint8_t *block) {
    return format::RecordsValid(block + format::kFactoryAreaOffset, format::kFactoryLast - format::kFactoryFirst);
}

bool ProductionModeByRecord(const uint8_t *block) { return !format::FactoryAreaOpenIn(block); }

bool InProductionMode(Context &ctx) {
    std::vector<uint8_t> block(format::kEraseBlockSize);
    int result = ctx.library.run(
        [&] { return Flash_Partition_Read(format::kFactoryPartition, block.data(), format::kEraseBlockSize); });
    // The order matters: after a failed read the block's content is not consulted.
    return result != 0 || ProductionModeByRecord(block.data());
}

bool SettingsCopyWhole(const uint8_t *block) {
    return format::RecordsValid(block, format::kSettingsLast - format::kSettingsFirst) && format::RawRegionIntact(block);
}

}  // namespace nvkeep_tool
