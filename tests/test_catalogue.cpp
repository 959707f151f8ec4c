// SPDX-License-Identifier: MIT
// The item catalogue: index and name translation and the walk over all rows.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "support.h"

using nvtest::Log;
using nvtest::Calls;

namespace {

struct CatalogueCase {
    std::string command;
    std::string expected;  // masked output
};

void PrintTo(const CatalogueCase &c, std::ostream *out) { *out << c.command; }

class CatalogueTest : public ::testing::TestWithParam<CatalogueCase> {};

TEST_P(CatalogueTest, PrintsExactly) {
    nvsim::Device device;
    EXPECT_EQ(Calls(device, {GetParam().command}), GetParam().expected);
}

std::string NotFound(uint32_t index) {
    return Log("NvKeep_IndexToName", "nvkeep", "Index " + std::to_string(index) + " not found\n") + "= name " +
           std::to_string(index) + " -> -1\n";
}

std::string NameNotFound(const std::string &name) {
    return Log("NvKeep_NameToIndex", "nvkeep", "Name \"" + name + "\" not found\n") + "= index " + name + " -> -1\n";
}

INSTANTIATE_TEST_SUITE_P(
    CatalogueLookups, CatalogueTest,
    ::testing::Values(
        // The first of two names of a shared index.
        CatalogueCase{"name 14", "= name 14 -> 0 \"TEST_REQUEST\"\n"},
        CatalogueCase{"name 105", "= name 105 -> 0 \"ID_R4\"\n"},
        CatalogueCase{"name 106", "= name 106 -> 0 \"P_R2\"\n"},
        CatalogueCase{"name 200", "= name 200 -> 0 \"ID_LCD_CONTROLER\"\n"},
        CatalogueCase{"name 0", "= name 0 -> 0 \"ID_DPOT\"\n"},
        CatalogueCase{"name 25", "= name 25 -> 0 \"P_Re\"\n"},
        CatalogueCase{"name 292", "= name 292 -> 0 \"NVKEEP_OPERATIONAL_MODE\"\n"},
        CatalogueCase{"name 296", "= name 296 -> 0 \"ID_LCD_2_GLASS\"\n"},
        // The second names of shared indexes.
        CatalogueCase{"index MUTE_ENABLED", "= index MUTE_ENABLED -> 0 14\n"},
        CatalogueCase{"index NVKEEP_SERIALENABLE", "= index NVKEEP_SERIALENABLE -> 0 105\n"},
        CatalogueCase{"index NVKEEP_SERIALMODE", "= index NVKEEP_SERIALMODE -> 0 106\n"},
        CatalogueCase{"index CPU_TYPE", "= index CPU_TYPE -> 0 200\n"},
        CatalogueCase{"index ID_DPOT", "= index ID_DPOT -> 0 0\n"},
        CatalogueCase{"index P_Rc", "= index P_Rc -> 0 23\n"},
        CatalogueCase{"index NVKEEP_RFS_METADATA_1_12", "= index NVKEEP_RFS_METADATA_1_12 -> 0 137\n"},
        CatalogueCase{"index NVKEEP_RFS_METADATA_2_21", "= index NVKEEP_RFS_METADATA_2_21 -> 0 157\n"},
        // Unnamed indexes.
        CatalogueCase{"name 26", NotFound(26)}, CatalogueCase{"name 99", NotFound(99)},
        CatalogueCase{"name 163", NotFound(163)}, CatalogueCase{"name 199", NotFound(199)},
        CatalogueCase{"name 297", NotFound(297)},
        CatalogueCase{"name 4294967295", Log("NvKeep_IndexToName", "nvkeep", "Index -1 not found\n") +
                                              "= name 4294967295 -> -1\n"},
        // Names match byte for byte, whole string.
        CatalogueCase{"index id_dpot", NameNotFound("id_dpot")},
        CatalogueCase{"index ID_DPOT ", NameNotFound("ID_DPOT ")},
        CatalogueCase{"index ID_DPO", NameNotFound("ID_DPO")},
        CatalogueCase{"index P_RC", NameNotFound("P_RC")},
        // Null arguments.
        CatalogueCase{"name-null 0", Log("NvKeep_IndexToName", "nvkeep", "Value of name is NULL\n") +
                                         "= name-null 0 -> -1\n"},
        CatalogueCase{"index-null", Log("NvKeep_NameToIndex", "nvkeep", "Value of name is NULL\n") +
                                        "= index-null -> -1\n"},
        CatalogueCase{"index-nullout ID_DPOT",
                      Log("NvKeep_NameToIndex", "nvkeep", "Value of dataIndex is NULL\n") +
                          "= index-nullout ID_DPOT -> -1\n"},
        CatalogueCase{"foreach-null", Log("NvKeep_DoForEach", "nvkeep", "Value of callback is NULL\n") +
                                          "= foreach-null -> -1\n"}),
    [](const ::testing::TestParamInfo<CatalogueCase> &row) { return nvtest::TestName(row.param.command); });

struct Visit {
    uint32_t index;
    std::string name;
};

// The "  visit I NAME" lines of the probe's callback.
std::vector<Visit> Visits(const std::string &out) {
    std::vector<Visit> visits;
    std::istringstream lines(out);
    std::string line;
    const std::string head = "  visit ";
    while (std::getline(lines, line)) {
        if (line.compare(0, head.size(), head) != 0) continue;
        std::istringstream fields(line.substr(head.size()));
        Visit visit;
        if (fields >> visit.index >> visit.name) visits.push_back(visit);
    }
    return visits;
}

TEST(Catalogue, WalksAllRowsInOrder) {
    nvsim::Device device;
    std::string out = Calls(device, {"foreach"});
    ASSERT_NE(out.find("= foreach -> 0\n"), std::string::npos) << out;
    std::vector<Visit> visits = Visits(out);
    ASSERT_EQ(visits.size(), 190u);

    std::map<uint32_t, int> rowsPerIndex;
    std::map<std::string, int> rowsPerName;
    for (size_t i = 0; i < visits.size(); ++i) {
        if (i > 0) {
            EXPECT_LE(visits[i - 1].index, visits[i].index) << "row " << i;
        }
        ++rowsPerIndex[visits[i].index];
        ++rowsPerName[visits[i].name];
    }
    for (uint32_t index = 0; index < 297; ++index) {
        bool named = index < 26 || (index >= 100 && index < 163) || index >= 200;
        bool shared = index == 14 || index == 105 || index == 106 || index == 200;
        int expected = !named ? 0 : shared ? 2 : 1;
        EXPECT_EQ(rowsPerIndex[index], expected) << "index " << index;
    }
    EXPECT_EQ(rowsPerName.size(), 190u) << "a name occurs twice";

    // Spot checks across the runs of the table.
    std::map<std::string, uint32_t> byName;
    for (const Visit &v : visits) byName[v.name] = v.index;
    EXPECT_EQ(byName["NVKEEP_RFS_METADATA_1"], 115u);
    EXPECT_EQ(byName["NVKEEP_RFS_METADATA_1_11"], 125u);
    EXPECT_EQ(byName["NVKEEP_RFS_METADATA_2"], 126u);
    EXPECT_EQ(byName["NVKEEP_RESERVED1"], 147u);
    EXPECT_EQ(byName["NVKEEP_STATUS_KELMOFS"], 162u);
    EXPECT_EQ(byName["NVKEEP_LCD_CONTRAST_31"], 244u);
    EXPECT_EQ(byName["NVKEEP_BKLITE_LVL_15"], 260u);
    EXPECT_EQ(byName["NVKEEP_BKLITE_2_LVL_0"], 261u);
    EXPECT_EQ(byName["NM_CORDLESS_S"], 288u);
    EXPECT_EQ(byName["NVKEEP_REBUILD_KELMOFS"], 114u);

    // Of a shared index both rows are visited, the first name first.
    auto at = [&](const std::string &name) {
        for (size_t i = 0; i < visits.size(); ++i) {
            if (visits[i].name == name) return i;
        }
        return visits.size();
    };
    EXPECT_EQ(at("TEST_REQUEST") + 1, at("MUTE_ENABLED"));
    EXPECT_EQ(at("ID_R4") + 1, at("NVKEEP_SERIALENABLE"));
    EXPECT_EQ(at("P_R2") + 1, at("NVKEEP_SERIALMODE"));
    EXPECT_EQ(at("ID_LCD_CONTROLER") + 1, at("CPU_TYPE"));
}

TEST(Catalogue, StopsWhenTheCallbackSaysSo) {
    nvsim::Device device;
    EXPECT_EQ(Calls(device, {"foreach 3"}),
              "  visit 0 ID_DPOT\n  visit 1 ID_R1\n  visit 2 ID_R2\n= foreach 3 -> -1\n");
}

TEST(Catalogue, WorksWithoutCache) {
    // A user that may not switch to craft gets no cache, but names still work.
    nvsim::Device device;
    nvsim::RunOptions user;
    user.uid = device.unprivilegedUid();
    user.gid = device.unprivilegedUid();
    EXPECT_EQ(Calls(device, {"name 14", "index CPU_TYPE", "foreach 1"}, user),
              "= name 14 -> 0 \"TEST_REQUEST\"\n= index CPU_TYPE -> 0 200\n  visit 0 ID_DPOT\n= foreach 1 -> -1\n");
}

}  // namespace
