// SPDX-License-Identifier: MIT
// The effective active pair (item 100, inverted while the swapping flag is
// set), shared by the version query and the application type probe.
#pragma once

#include <cstdint>

namespace nvkeep {

constexpr uint32_t kActivePairItem = 100;  // NVKEEP_ACTIVEPAIR

// The first character of item 100, inverted while the swapping flag is set
// ('0' becomes '1', anything else '0'). -1, after "Error reading config
// data.", when the item cannot be read or is not yet committed.
int ReadEffectivePair(char *pair);

}  // namespace nvkeep
