// SPDX-License-Identifier: MIT
// The item catalogue: the constant table of item names and the three
// calls that translate between names and indexes. Touches neither the
// cache nor a tier, so it works in every process.
#include <cstdint>
#include <cstring>

#include "log.h"
#include "nvkeep.h"

namespace nvkeep {
namespace {

// Translates between item names and numeric indexes by scanning one constant table from its first
// row, and walks that table for a caller's callback. The lookups hand their result back through a
// pointer argument and use the return value only for success or failure; on failure the caller's
// variable keeps its old value. As the table is read-only and the calls share no other state here,
// they need no initialisation and may come in any order.
constexpr const char *kLogUnit = "nvkeep";

// One name for one index; an index with two names takes two rows. The names are string literals,
// so a pointer handed out to a caller stays valid after the call and must not be freed.
struct ItemName {
    const char *name;
    // Stored in the row because the numbering has gaps (25 is followed by 100, 162 by 200) and
    // double names shift the rows: index 15 sits at position 16, index 100 at position 27. A row's
    // position must therefore not be used as its index.
    uint32_t dataIndex;
};

// In non-decreasing index order. Indexes 14, 105, 106 and 200 have two
// names; the first of the two is the one NvKeep_IndexToName gives.
constexpr ItemName ItemNameTable[] = {
    {"ID_DPOT", 0},
    {"ID_R1", 1},
    {"ID_R2", 2},
    {"ID_R3", 3},
    {"NVKEEP_SPARE1", 4},
    {"NM_N25_50", 5},
    {"NM_N0_25", 6},
    {"NM_R5", 7},
    {"NM_R6", 8},
    {"TEST_STATUS", 9},
    {"TEST_MODE", 10},
    {"TEST_R1", 11},
    {"TEST_R2", 12},
    {"TEST_R3", 13},
    {"TEST_REQUEST", 14},
    {"MUTE_ENABLED", 14},
    {"Q750_MIC1_CALIB", 15},
    {"Q750_MIC2_CALIB", 16},
    {"Q750_MIC3_CALIB", 17},
    {"Q750_MIC4_CALIB", 18},
    {"TESTER_IPADDR", 19},
    {"TESTEE_IPADDR", 20},
    {"TSC_XVEC", 21},
    {"TSC_YVEC", 22},
    {"P_Rc", 23},
    {"P_Rd", 24},
    {"P_Re", 25},
    {"NVKEEP_ACTIVEPAIR", 100},
    {"NVKEEP_VALID1", 101},
    {"NVKEEP_VALID2", 102},
    {"NVKEEP_WRITABLEFS", 103},
    {"NVKEEP_SERIALLOADER", 104},
    {"ID_R4", 105},
    {"NVKEEP_SERIALENABLE", 105},
    {"P_R2", 106},
    {"NVKEEP_SERIALMODE", 106},
    {"NVKEEP_REQUIRE_SIGNATURE_CHECK", 107},
    {"ID_PTI", 108},
    {"NVKEEP_BAD_BLOCK_BOOTB1", 109},
    {"NVKEEP_BAD_BLOCK_BOOTB2", 110},
    {"NVKEEP_BAD_BLOCK_RFS1", 111},
    {"NVKEEP_BAD_BLOCK_RFS2", 112},
    {"NVKEEP_POE_SELECTION", 113},
    {"NVKEEP_REBUILD_KELMOFS", 114},
    {"NVKEEP_RFS_METADATA_1", 115},
    {"NVKEEP_RFS_METADATA_1_2", 116},
    {"NVKEEP_RFS_METADATA_1_3", 117},
    {"NVKEEP_RFS_METADATA_1_4", 118},
    {"NVKEEP_RFS_METADATA_1_5", 119},
    {"NVKEEP_RFS_METADATA_1_6", 120},
    {"NVKEEP_RFS_METADATA_1_7", 121},
    {"NVKEEP_RFS_METADATA_1_8", 122},
    {"NVKEEP_RFS_METADATA_1_9", 123},
    {"NVKEEP_RFS_METADATA_1_10", 124},
    {"NVKEEP_RFS_METADATA_1_11", 125},
    {"NVKEEP_RFS_METADATA_2", 126},
    {"NVKEEP_RFS_METADATA_2_2", 127},
    {"NVKEEP_RFS_METADATA_2_3", 128},
    {"NVKEEP_RFS_METADATA_2_4", 129},
    {"NVKEEP_RFS_METADATA_2_5", 130},
    {"NVKEEP_RFS_METADATA_2_6", 131},
    {"NVKEEP_RFS_METADATA_2_7", 132},
    {"NVKEEP_RFS_METADATA_2_8", 133},
    {"NVKEEP_RFS_METADATA_2_9", 134},
    {"NVKEEP_RFS_METADATA_2_10", 135},
    {"NVKEEP_RFS_METADATA_2_11", 136},
    {"NVKEEP_RFS_METADATA_1_12", 137},
    {"NVKEEP_RFS_METADATA_1_13", 138},
    {"NVKEEP_RFS_METADATA_1_14", 139},
    {"NVKEEP_RFS_METADATA_1_15", 140},
    {"NVKEEP_RFS_METADATA_1_16", 141},
    {"NVKEEP_RFS_METADATA_1_17", 142},
    {"NVKEEP_RFS_METADATA_1_18", 143},
    {"NVKEEP_RFS_METADATA_1_19", 144},
    {"NVKEEP_RFS_METADATA_1_20", 145},
    {"NVKEEP_RFS_METADATA_1_21", 146},
    {"NVKEEP_RESERVED1", 147},
    {"NVKEEP_RFS_METADATA_2_12", 148},
    {"NVKEEP_RFS_METADATA_2_13", 149},
    {"NVKEEP_RFS_METADATA_2_14", 150},
    {"NVKEEP_RFS_METADATA_2_15", 151},
    {"NVKEEP_RFS_METADATA_2_16", 152},
    {"NVKEEP_RFS_METADATA_2_17", 153},
    {"NVKEEP_RFS_METADATA_2_18", 154},
    {"NVKEEP_RFS_METADATA_2_19", 155},
    {"NVKEEP_RFS_METADATA_2_20", 156},
    {"NVKEEP_RFS_METADATA_2_21", 157},
    {"NVKEEP_ALLOW_3PCC_CONVERSION", 158},
    {"NVKEEP_3PCC_CONVERT_FLAG", 159},
    {"NVKEEP_ALLOW_VELT_CONVERSION", 160},
    {"NVKEEP_VELT_CONVERT_FLAG", 161},
    {"NVKEEP_STATUS_KELMOFS", 162},
    {"ID_LCD_CONTROLER", 200},
    {"CPU_TYPE", 200},
    {"ID_LCD_GLASS", 201},
    {"ETHERADD", 202},
    {"SN_UNIT", 203},
    {"SN_PWB", 204},
    {"CC_UNIT", 205},
    {"CC_PWB", 206},
    {"MODEL_NUM", 207},
    {"HW_VER", 208},
    {"GEN_VER", 209},
    {"WIFIADD", 210},
    {"WIFIADD2", 211},
    {"BTD_ADDR", 212},
    {"NVKEEP_LCD_CONTRAST_0", 213},
    {"NVKEEP_LCD_CONTRAST_1", 214},
    {"NVKEEP_LCD_CONTRAST_2", 215},
    {"NVKEEP_LCD_CONTRAST_3", 216},
    {"NVKEEP_LCD_CONTRAST_4", 217},
    {"NVKEEP_LCD_CONTRAST_5", 218},
    {"NVKEEP_LCD_CONTRAST_6", 219},
    {"NVKEEP_LCD_CONTRAST_7", 220},
    {"NVKEEP_LCD_CONTRAST_8", 221},
    {"NVKEEP_LCD_CONTRAST_9", 222},
    {"NVKEEP_LCD_CONTRAST_10", 223},
    {"NVKEEP_LCD_CONTRAST_11", 224},
    {"NVKEEP_LCD_CONTRAST_12", 225},
    {"NVKEEP_LCD_CONTRAST_13", 226},
    {"NVKEEP_LCD_CONTRAST_14", 227},
    {"NVKEEP_LCD_CONTRAST_15", 228},
    {"NVKEEP_LCD_CONTRAST_16", 229},
    {"NVKEEP_LCD_CONTRAST_17", 230},
    {"NVKEEP_LCD_CONTRAST_18", 231},
    {"NVKEEP_LCD_CONTRAST_19", 232},
    {"NVKEEP_LCD_CONTRAST_20", 233},
    {"NVKEEP_LCD_CONTRAST_21", 234},
    {"NVKEEP_LCD_CONTRAST_22", 235},
    {"NVKEEP_LCD_CONTRAST_23", 236},
    {"NVKEEP_LCD_CONTRAST_24", 237},
    {"NVKEEP_LCD_CONTRAST_25", 238},
    {"NVKEEP_LCD_CONTRAST_26", 239},
    {"NVKEEP_LCD_CONTRAST_27", 240},
    {"NVKEEP_LCD_CONTRAST_28", 241},
    {"NVKEEP_LCD_CONTRAST_29", 242},
    {"NVKEEP_LCD_CONTRAST_30", 243},
    {"NVKEEP_LCD_CONTRAST_31", 244},
    {"NVKEEP_BKLITE_LVL_0", 245},
    {"NVKEEP_BKLITE_LVL_1", 246},
    {"NVKEEP_BKLITE_LVL_2", 247},
    {"NVKEEP_BKLITE_LVL_3", 248},
    {"NVKEEP_BKLITE_LVL_4", 249},
    {"NVKEEP_BKLITE_LVL_5", 250},
    {"NVKEEP_BKLITE_LVL_6", 251},
    {"NVKEEP_BKLITE_LVL_7", 252},
    {"NVKEEP_BKLITE_LVL_8", 253},
    {"NVKEEP_BKLITE_LVL_9", 254},
    {"NVKEEP_BKLITE_LVL_10", 255},
    {"NVKEEP_BKLITE_LVL_11", 256},
    {"NVKEEP_BKLITE_LVL_12", 257},
    {"NVKEEP_BKLITE_LVL_13", 258},
    {"NVKEEP_BKLITE_LVL_14", 259},
    {"NVKEEP_BKLITE_LVL_15", 260},
    {"NVKEEP_BKLITE_2_LVL_0", 261},
    {"NVKEEP_BKLITE_2_LVL_1", 262},
    {"NVKEEP_BKLITE_2_LVL_2", 263},
    {"NVKEEP_BKLITE_2_LVL_3", 264},
    {"NVKEEP_BKLITE_2_LVL_4", 265},
    {"NVKEEP_BKLITE_2_LVL_5", 266},
    {"NVKEEP_BKLITE_2_LVL_6", 267},
    {"NVKEEP_BKLITE_2_LVL_7", 268},
    {"NVKEEP_BKLITE_2_LVL_8", 269},
    {"NVKEEP_BKLITE_2_LVL_9", 270},
    {"NVKEEP_BKLITE_2_LVL_10", 271},
    {"NVKEEP_BKLITE_2_LVL_11", 272},
    {"NVKEEP_BKLITE_2_LVL_12", 273},
    {"NVKEEP_BKLITE_2_LVL_13", 274},
    {"NVKEEP_BKLITE_2_LVL_14", 275},
    {"NVKEEP_BKLITE_2_LVL_15", 276},
    {"NM_TEMPERATURE", 277},
    {"NM_CALIBRATION", 278},
    {"NM_CAL_VOLTAGE", 279},
    {"NM_HF_M1", 280},
    {"NM_HF_M2", 281},
    {"NM_HAND_M", 282},
    {"NM_HEAD_M", 283},
    {"NM_CORDLESS_M", 284},
    {"NM_HF_S", 285},
    {"NM_HAND_S", 286},
    {"NM_HEAD_S", 287},
    {"NM_CORDLESS_S", 288},
    {"NVKEEP_HAND_RX_GAIN", 289},
    {"NVKEEP_HAND_TX_GAIN", 290},
    {"NVKEEP_FACTORY_PROV", 291},
    {"NVKEEP_OPERATIONAL_MODE", 292},
    {"NM_BKLITE_LVL", 293},
    {"DEFAULT_SERVER_MODE", 294},
    {"NVKEEP_DES_SUPPORT", 295},
    {"ID_LCD_2_GLASS", 296},
};
// Counts rows, not indexes: 27 rows for 0 to 25, 65 for 100 to 162 and 98 for 200 to 296. Less the
// four second names, that is 186 different indexes. Adding or removing a row breaks the build
// until this number is changed with it.
static_assert(sizeof(ItemNameTable) / sizeof(ItemNameTable[0]) == 190, "190 named rows");

}  // namespace
}  // namespace nvkeep

using nvkeep::ItemNameTable;
using nvkeep::kLogUnit;

extern "C" {

int NvKeep_IndexToName(uint32_t dataIndex, const char **name) {
    NVKEEP_CALL();
    if (name == nullptr) {
        NVLOG("Value of name is NULL\n");
        return NVKEEP_ERROR;
    }
    for (const auto &row : ItemNameTable) {
        if (row.dataIndex == dataIndex) {
            *name = row.name;
            return NVKEEP_OK;
        }
    }
    NVLOG("Index %d not found\n", static_cast<int>(dataIndex));
    return NVKEEP_ERROR;
}

int NvKeep_NameToIndex(const char *name, uint32_t *dataIndex) {
    NVKEEP_CALL();
    if (name == nullptr) {
        NVLOG("Value of name is NULL\n");
        return NVKEEP_ERROR;
    }
    if (dataIndex == nullptr) {
        NVLOG("Value of dataIndex is NULL\n");
        return NVKEEP_ERROR;
    }
    for (const auto &row : ItemNameTable) {
        if (strcmp(row.name, name) == 0) {
            *dataIndex = row.dataIndex;
            return NVKEEP_OK;
        }
    }
    NVLOG("Name \"%s\" not found\n", name);
    return NVKEEP_ERROR;
}

int NvKeep_DoForEach(int (*callback)(uint32_t dataIndex, const char *name)) {
    NVKEEP_CALL();
    if (callback == nullptr) {
        NVLOG("Value of callback is NULL\n");
        return NVKEEP_ERROR;
    }
    for (const auto &row : ItemNameTable) {
        if (callback(row.dataIndex, row.name) != 0) return NVKEEP_ERROR;
    }
    return NVKEEP_OK;
}

}  // extern "C"
