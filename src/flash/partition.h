// SPDX-License-Identifier: MIT
// Partition writes inside the library beside the exported
// Flash_Partition_Write.
#pragma once

#include <cstdint>

namespace nvkeep {

// Flash_Partition_Write for a caller that has just read the partition whole
// with Flash_Partition_Read and passes those bytes as current: block 0's
// journal keeps them instead of reading the block again. With nullptr it is
// Flash_Partition_Write itself.
int WritePartitionOver(uint32_t partition, const void *buf, uint32_t len, const void *current);

}  // namespace nvkeep
