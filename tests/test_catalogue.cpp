// SPDX-License-Identifier: MIT
// The item catalogue: index and name translation and the walk over all rows.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "support.h"

using nvtest::Log;
using nvtest::Calls;

namespace {

// Checks the item catalogue by running text commands on a simulated device and comparing the text
// they print. Single lookups are a table of command and exact output, run one by one through a
// parameterised fixture. Walks over the catalogue are parsed back into index and name rows, then
// compared with a list expanded from a compact written form, and separately checked for order,
// gaps, shared indexes and unique names. Each test builds its own device, so no test depends on
// what another one did.
struct CatalogueCase {
    std::string command;
    std::string expected;  // masked output
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CatalogueCase. With it a failing case shows its command instead of a dump of the struct's bytes.
void PrintTo(const CatalogueCase &c, std::ostream *out) { *out << c.command; }

class CatalogueTest : public ::testing::TestWithParam<CatalogueCase> {};

// The whole output is compared, so a missing or additional log line fails a case just as a wrong
// result does.
TEST_P(CatalogueTest, PrintsExactly) {
    nvsim::Device device;
    EXPECT_EQ(Calls(device, {GetParam().command}), GetParam().expected);
}

// Expected output of a failed index lookup: the log line first, then the result line with -1. The
// index is written unsigned in both, which is why the 4294967295 case is spelt out by hand: its
// log line shows -1 while its result line shows 4294967295.
std::string NotFound(uint32_t index) {
    return Log("NvKeep_IndexToName", "nvkeep", "Index " + std::to_string(index) + " not found\n") + "= name " +
           std::to_string(index) + " -> -1\n";
}

// The name is quoted in the log line but bare in the result line. For the case with a trailing
// space this leaves two spaces before the arrow, and both must be there to match.
std::string NameNotFound(const std::string &name) {
    return Log("NvKeep_NameToIndex", "nvkeep", "Name \"" + name + "\" not found\n") + "= index " + name + " -> -1\n";
}

// A shared index answers with its first name, yet either name leads back to it: 14 gives
// TEST_REQUEST, while MUTE_ENABLED gives 14. The misses sit at the edges of the gaps, such as 26,
// 99, 163, 199 and 297. Commands must differ between cases, because the test names are made from
// them and GoogleTest rejects duplicates.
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
        // Result and log lines share the output with the visits, so anything without the exact
        // prefix is passed over.
        if (line.compare(0, head.size(), head) != 0) continue;
        std::istringstream fields(line.substr(head.size()));
        Visit visit;
        // A line that lacks a number or a name is dropped here without an error; the callers
        // notice it because they check the row count.
        if (fields >> visit.index >> visit.name) visits.push_back(visit);
    }
    return visits;
}

// Every row of the table, as the catalogue's documentation writes it: a
// first index, then names at consecutive indexes; "=NAME" shares the index
// before it; "A..B" is the run from name A to B, the final number counting
// up by one.
std::vector<Visit> DocumentedRows() {
    // The three blocks expand to 27, 65 and 98 rows, 190 in all: 26, 63 and 97 indexes, plus one
    // more row for each of the four shared ones.
    const std::vector<std::pair<uint32_t, std::vector<std::string>>> lines = {
        {0, {"ID_DPOT", "ID_R1", "ID_R2", "ID_R3", "NVKEEP_SPARE1", "NM_N25_50", "NM_N0_25", "NM_R5", "NM_R6",
             "TEST_STATUS", "TEST_MODE", "TEST_R1", "TEST_R2", "TEST_R3", "TEST_REQUEST", "=MUTE_ENABLED",
             "Q750_MIC1_CALIB", "Q750_MIC2_CALIB", "Q750_MIC3_CALIB", "Q750_MIC4_CALIB", "TESTER_IPADDR",
             "TESTEE_IPADDR", "TSC_XVEC", "TSC_YVEC", "P_Rc", "P_Rd", "P_Re"}},
        {100, {"NVKEEP_ACTIVEPAIR", "NVKEEP_VALID1", "NVKEEP_VALID2", "NVKEEP_WRITABLEFS", "NVKEEP_SERIALLOADER",
               "ID_R4", "=NVKEEP_SERIALENABLE", "P_R2", "=NVKEEP_SERIALMODE", "NVKEEP_REQUIRE_SIGNATURE_CHECK",
               "ID_PTI", "NVKEEP_BAD_BLOCK_BOOTB1", "NVKEEP_BAD_BLOCK_BOOTB2", "NVKEEP_BAD_BLOCK_RFS1",
               "NVKEEP_BAD_BLOCK_RFS2", "NVKEEP_POE_SELECTION", "NVKEEP_REBUILD_KELMOFS", "NVKEEP_RFS_METADATA_1",
               "NVKEEP_RFS_METADATA_1_2..NVKEEP_RFS_METADATA_1_11", "NVKEEP_RFS_METADATA_2",
               "NVKEEP_RFS_METADATA_2_2..NVKEEP_RFS_METADATA_2_11",
               "NVKEEP_RFS_METADATA_1_12..NVKEEP_RFS_METADATA_1_21", "NVKEEP_RESERVED1",
               "NVKEEP_RFS_METADATA_2_12..NVKEEP_RFS_METADATA_2_21", "NVKEEP_ALLOW_3PCC_CONVERSION",
               "NVKEEP_3PCC_CONVERT_FLAG", "NVKEEP_ALLOW_VELT_CONVERSION", "NVKEEP_VELT_CONVERT_FLAG",
               "NVKEEP_STATUS_KELMOFS"}},
        {200, {"ID_LCD_CONTROLER", "=CPU_TYPE", "ID_LCD_GLASS", "ETHERADD", "SN_UNIT", "SN_PWB", "CC_UNIT", "CC_PWB",
               "MODEL_NUM", "HW_VER", "GEN_VER", "WIFIADD", "WIFIADD2", "BTD_ADDR",
               "NVKEEP_LCD_CONTRAST_0..NVKEEP_LCD_CONTRAST_31", "NVKEEP_BKLITE_LVL_0..NVKEEP_BKLITE_LVL_15",
               "NVKEEP_BKLITE_2_LVL_0..NVKEEP_BKLITE_2_LVL_15", "NM_TEMPERATURE", "NM_CALIBRATION",
               "NM_CAL_VOLTAGE", "NM_HF_M1", "NM_HF_M2", "NM_HAND_M", "NM_HEAD_M", "NM_CORDLESS_M", "NM_HF_S",
               "NM_HAND_S", "NM_HEAD_S", "NM_CORDLESS_S", "NVKEEP_HAND_RX_GAIN", "NVKEEP_HAND_TX_GAIN",
               "NVKEEP_FACTORY_PROV", "NVKEEP_OPERATIONAL_MODE", "NM_BKLITE_LVL", "DEFAULT_SERVER_MODE",
               "NVKEEP_DES_SUPPORT", "ID_LCD_2_GLASS"}},
    };
    std::vector<Visit> rows;
    for (const auto &[first, names] : lines) {
        // Holds the next free index, one past the last row added.
        uint32_t next = first;
        for (const std::string &entry : names) {
            const size_t run = entry.find("..");
            if (entry[0] == '=') {
                // Takes the index just used and leaves the counter alone, so =MUTE_ENABLED gets 14
                // and the following name gets 15. Such an entry can't open a block, as there is no
                // row before it to share with.
                rows.push_back({next - 1, entry.substr(1)});
            } else if (run == std::string::npos) {
                rows.push_back({next++, entry});
            } else {
                const std::string from = entry.substr(0, run), to = entry.substr(run + 2);
                // Position where the trailing digits begin. Only the last number is cut off:
                // NVKEEP_RFS_METADATA_1_2 splits into the stem NVKEEP_RFS_METADATA_1_ and 2.
                const size_t digits = from.find_last_not_of("0123456789") + 1;
                const std::string stem = from.substr(0, digits);
                // Both ends are included, and the offset found in the first name is used on the
                // second, so the two must have the same stem. NVKEEP_LCD_CONTRAST_0 to 31 gives 32
                // rows, indexes 213 to 244.
                for (int n = std::stoi(from.substr(digits)); n <= std::stoi(to.substr(digits)); ++n) {
                    rows.push_back({next++, stem + std::to_string(n)});
                }
            }
        }
    }
    return rows;
}

// The whole table, every row in order: a misspelt name anywhere is found.
TEST(Catalogue, EveryRowIsTheDocumentedOne) {
    nvsim::Device device;
    const std::vector<Visit> visits = Visits(Calls(device, {"foreach"}));
    const std::vector<Visit> documented = DocumentedRows();
    // Guards the written list itself, so a slip in editing it is told apart from a wrong walk.
    ASSERT_EQ(documented.size(), 190u);
    // Must be an assertion that ends the test, since the loop indexes both vectors by the same
    // counter.
    ASSERT_EQ(visits.size(), documented.size());
    for (size_t i = 0; i < visits.size(); ++i) {
        EXPECT_EQ(visits[i].index, documented[i].index) << "row " << i;
        EXPECT_EQ(visits[i].name, documented[i].name) << "row " << i;
    }
}

TEST(Catalogue, WalksAllRowsInOrder) {
    nvsim::Device device;
    std::string out = Calls(device, {"foreach"});
    // A walk that reaches the end returns 0; one stopped by its callback returns -1.
    ASSERT_NE(out.find("= foreach -> 0\n"), std::string::npos) << out;
    std::vector<Visit> visits = Visits(out);
    ASSERT_EQ(visits.size(), 190u);

    std::map<uint32_t, int> rowsPerIndex;
    std::map<std::string, int> rowsPerName;
    for (size_t i = 0; i < visits.size(); ++i) {
        if (i > 0) {
            // Equal neighbours are allowed because the two rows of a shared index follow each
            // other.
            EXPECT_LE(visits[i - 1].index, visits[i].index) << "row " << i;
        }
        ++rowsPerIndex[visits[i].index];
        ++rowsPerName[visits[i].name];
    }
    // The expected counts add up to 190, the row total asserted above, so when they all hold no
    // row is left for an index above 296.
    for (uint32_t index = 0; index < 297; ++index) {
        bool named = index < 26 || (index >= 100 && index < 163) || index >= 200;
        bool shared = index == 14 || index == 105 || index == 106 || index == 200;
        int expected = !named ? 0 : shared ? 2 : 1;
        EXPECT_EQ(rowsPerIndex[index], expected) << "index " << index;
    }
    EXPECT_EQ(rowsPerName.size(), 190u) << "a name occurs twice";

    // Spot checks across the runs of the table.
    std::map<std::string, uint32_t> byName;
    // Looking up an absent name would yield 0, and every value expected below is non-zero, so a
    // missing row fails too.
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
        // Gives the row position of a name, or the row count if it is absent.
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
    // The exact text shows that the row at index 3 is not visited once the callback has stopped
    // the walk, and that stopping is reported as -1.
    EXPECT_EQ(Calls(device, {"foreach 3"}),
              "  visit 0 ID_DPOT\n  visit 1 ID_R1\n  visit 2 ID_R2\n= foreach 3 -> -1\n");
}

TEST(Catalogue, WorksWithoutCache) {
    // A user that may not switch to craft gets no cache, but names still work.
    nvsim::Device device;
    nvsim::RunOptions user;
    user.uid = device.unprivilegedUid();
    user.gid = device.unprivilegedUid();
    // All three ways into the catalogue run under these ids, and the exact match leaves no room
    // for a log line. The -1 at the end comes from stopping after one row, as in the test above,
    // not from the missing cache.
    EXPECT_EQ(Calls(device, {"name 14", "index CPU_TYPE", "foreach 1"}, user),
              "= name 14 -> 0 \"TEST_REQUEST\"\n= index CPU_TYPE -> 0 200\n  visit 0 ID_DPOT\n= foreach 1 -> -1\n");
}

}  // namespace
