// SPDX-License-Identifier: MIT
// What an item must hold where its meaning is plain, checked by set before
// anything is written so that a factory line cannot store a value the
// phone's software cannot use (set --force writes it anyway).
#pragma once

#include <cstdint>
#include <string>

namespace nvkeep_tool {

// "" when VALUE may be what the item holds, else why not, e.g.
// ETHERADD: "x" is not a MAC address (six pairs of hex digits ...).
std::string ValueProblem(uint32_t index, const std::string &value);

}  // namespace nvkeep_tool
