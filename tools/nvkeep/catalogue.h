// SPDX-License-Identifier: MIT
// The library's item names, fetched once through NvKeep_DoForEach. Names are
// looked up here rather than with NvKeep_NameToIndex, which prints its own
// "not found" line on standard output for a name it does not know.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nvkeep_tool {

struct CatalogueRow {
    uint32_t index;
    std::string name;
};

// Every named row in the library's order (an index may have two names).
const std::vector<CatalogueRow> &Catalogue();

// The first name of an index, or "" for an index without a name.
std::string NameOf(uint32_t index);

struct ItemRef {
    uint32_t index;
    std::string asked;  // the argument as the user wrote it
};

// An item name (exact, case-sensitive) or an index 0..296 (decimal, or hex
// with 0x). On failure the reason is in *error.
std::optional<ItemRef> ResolveItem(const std::string &argument, std::string *error);

}  // namespace nvkeep_tool
