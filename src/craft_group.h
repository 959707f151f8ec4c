// SPDX-License-Identifier: MIT
// The group of the phone's programs that share the store: the shared
// region, the swapping flag and the journal of block 0 are given to it.
#pragma once

#include <grp.h>

namespace nvkeep {

constexpr const char *kCraftGroup = "craft";

// The group's entry as getgrnam gives it: nullptr when there is none.
inline const struct group *CraftGroup() { return getgrnam(kCraftGroup); }

}  // namespace nvkeep
