// SPDX-License-Identifier: MIT
#include "value_rules.h"

#include <cctype>

#include "catalogue.h"
#include "escape.h"

namespace nvkeep_tool {

namespace {

// Six pairs of hex digits joined by colons, as the boot loader's ethaddr
// holds it (02:1a:2b:3c:4d:5e, a locally administered address, included).
bool IsMacAddress(const std::string &text) {
    if (text.size() != 17) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool ok = i % 3 == 2 ? text[i] == ':' : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
        if (!ok) return false;
    }
    return true;
}

bool IsFlag(const std::string &text) { return text == "0" || text == "1"; }

struct ValueRule {
    const char *item;  // the catalogue's name
    bool (*accepts)(const std::string &);
    const char *expected;
};

const ValueRule kRules[] = {
    {"ETHERADD", IsMacAddress, "a MAC address (six pairs of hex digits joined by colons, e.g. 02:1a:2b:3c:4d:5e)"},
    {"NVKEEP_ACTIVEPAIR", IsFlag, "0 or 1 (the active image pair)"},
    {"NVKEEP_OPERATIONAL_MODE", IsFlag, "0 or 1 (0: factory settings open, 1: production mode)"},
};

}  // namespace

std::string ValueProblem(uint32_t index, const std::string &value) {
    for (const ValueRule &rule : kRules) {
        std::string problem;
        std::optional<ItemRef> item = ResolveItem(rule.item, &problem);
        if (!item || item->index != index || rule.accepts(value)) continue;
        return std::string(rule.item) + ": \"" + Printable(value) + "\" is not " + rule.expected;
    }
    return "";
}

}  // namespace nvkeep_tool
