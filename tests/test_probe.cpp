// SPDX-License-Identifier: MIT
// The probe's command table and the table of tests/probe/README.md name the
// same commands with the same arguments.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support.h"

namespace {

// The commands of the README's table: every `...` of a row's first cell.
std::set<std::string> ReadmeCommands() {
    std::ifstream file(std::string(NVKEEP_SOURCE_DIR) + "/tests/probe/README.md");
    EXPECT_TRUE(file.good());
    std::set<std::string> commands;
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("| `", 0) != 0) continue;
        const std::string cell = line.substr(2, line.find(" |", 2) - 2);
        for (size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open)) {
            const size_t close = cell.find('`', open + 1);
            if (close == std::string::npos) break;
            commands.insert(cell.substr(open + 1, close - open - 1));
            open = close + 1;
        }
    }
    return commands;
}

TEST(Probe, ReadmeNamesEveryCommandOfTheTable) {
    nvsim::Device device;
    const nvsim::RunResult result = device.call({"commands"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::set<std::string> table;
    for (const std::string &line : nvtest::Lines(result.out)) {
        const std::string head = "  command ";
        if (line.rfind(head, 0) == 0) table.insert(line.substr(head.size(), line.size() - head.size() - 1));
    }
    EXPECT_GT(table.size(), 40u) << result.out;
    EXPECT_EQ(ReadmeCommands(), table);
}

}  // namespace
