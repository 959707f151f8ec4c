// SPDX-License-Identifier: MIT
// What `nvkeep-sim flash` shows: the phone's partitions as its flash holds
// them, the state of the power, bad blocks, and per-block wear counters.
#pragma once

#include <cstdio>

#include "device.h"

namespace nvkeep_sim {

void PrintFlashReport(nvsim::Device &device, bool allBlocks, std::FILE *out);

}  // namespace nvkeep_sim
