// SPDX-License-Identifier: MIT
// The effective active pair (item 100, inverted while the swapping flag is
// set), shared by the version query and the application type probe.
#pragma once

#include <cstdint>

namespace nvkeep {

constexpr uint32_t kActivePairItem = 100;  // NVKEEP_ACTIVEPAIR

// The pair that item 100's first character names, turned over while the
// swapping flag is set ('0' becomes '1', anything else '0').
constexpr char EffectivePairOf(char stored, bool swapping) { return !swapping ? stored : stored == '0' ? '1' : '0'; }

// EffectivePairOf item 100 and the swapping flag. -1, after "Error reading
// config data.", when the item cannot be read or is not yet committed.
int ReadEffectivePair(char *pair);

}  // namespace nvkeep
