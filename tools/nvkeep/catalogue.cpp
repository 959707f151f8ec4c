// SPDX-License-Identifier: MIT
#include "catalogue.h"

#include <cctype>

#include "nvkeep.h"
#include "parse.h"

namespace nvkeep_tool {

namespace {

// NvKeep_DoForEach hands its callback no context, so the rows are gathered
// into this one list.
std::vector<CatalogueRow> gRows;

// A null name is kept as an empty one, since a std::string must not be built from a null pointer.
int CollectRow(uint32_t index, const char *name) {
    gRows.push_back({index, name ? name : ""});
    return 0;
}

// Decimal digits, or 0x and more: an index, not a name.
bool LooksLikeNumber(const std::string &text) {
    // Whatever follows "0x" is left for ParseNumber to judge. "0x" alone fails the digit test and
    // is taken as a name.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return true;
    if (text.empty()) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

// Filled on the first call only, because a second pass would append every row again.
const std::vector<CatalogueRow> &Catalogue() {
    static bool loaded = false;
    if (!loaded) {
        loaded = true;
        NvKeep_DoForEach(CollectRow);
    }
    return gRows;
}

std::string NameOf(uint32_t index) {
    // The first match wins, which settles an index with two names.
    for (const CatalogueRow &row : Catalogue())
        if (row.index == index) return row.name;
    return "";
}

std::optional<ItemRef> ResolveItem(const std::string &argument, std::string *error) {
    // Numbers are tried first, so an item name made of digits alone could not be reached.
    if (LooksLikeNumber(argument)) {
        std::optional<uint32_t> index = ParseNumber(argument);
        if (!index) {
            *error = "item index \"" + argument + "\" is not a number";
            return std::nullopt;
        }
        if (*index >= NVKEEP_ITEM_COUNT) {
            *error = "item index " + argument + " is out of range (0.." +
                     std::to_string(NVKEEP_ITEM_COUNT - 1) + ")";
            return std::nullopt;
        }
        // The argument is kept as typed: "0x64" gives index 100 and stays "0x64".
        return ItemRef{*index, argument};
    }
    for (const CatalogueRow &row : Catalogue())
        if (row.name == argument) return ItemRef{row.index, argument};
    *error = "unknown item name \"" + argument + "\"";
    return std::nullopt;
}

}  // namespace nvkeep_tool
