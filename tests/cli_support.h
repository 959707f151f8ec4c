// SPDX-License-Identifier: MIT
// Helpers for the tests of the command-line tools: a phone like the one
// nvkeep-sim makes, and the paths of the built tools.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace clitest {

// The build's own bin folder (the probe's), where nvkeep and nvkeep-sim are.
inline std::string BinDir() {
    std::string probe = nvsim::ProbePath();
    return probe.substr(0, probe.rfind('/'));
}
inline std::string ToolPath() { return BinDir() + "/nvkeep"; }
inline std::string SimToolPath() { return BinDir() + "/nvkeep-sim"; }

constexpr const char *kNvdataPath = "/KelmoDir/nvdata/EEPROM.dat";

// Items 0..25 as the nvdata file holds them: ID_DPOT=64, TEST_STATUS=PASS,
// the rest "0".
inline std::string NvdataFile(const std::vector<std::pair<uint32_t, std::string>> &changes = {}) {
    std::vector<std::string> texts(26, "0");
    texts[0] = "64";
    texts[9] = "PASS";
    for (const auto &change : changes) texts.at(change.first) = change.second;
    return nvtest::NvdataFile(texts);
}

// A phone with the standard flash, an nvdata file, a boot environment, a
// running SIP system with an H.323 system in the other pair, and
// application data.
inline nvsim::DeviceDescription PhoneDescription(const nvsim::FlashImage &image = nvsim::FlashImage::Standard()) {
    nvsim::DeviceDescription description = nvtest::PhoneDescription(image);
    description.files[kNvdataPath] = {NvdataFile(), 0640};
    description.bootEnv = {{"kelmo_ID_LCD_GLASS", "GLASS_NKL43\n"}, {"ethaddr", "02:1a:2b:3c:4d:5e\n"},
                    {"kelmo_MODEL_NUM", "NK-7300\n"},        {"kelmo_HW_VER", "V03\n"},
                    {"kelmo_GEN_VER", "1.2\n"}};
    description.ubi0["KelmoStatic/lib/MIB/lib_sip_MIB.so"] = "sip";
    description.ubi1["KelmoStatic/lib/MIB/lib_h323_MIB.so"] = "h323";
    description.files["/KelmoStatic/lib/MIB/lib_sip_MIB.so"] = {"sip", 0644};
    nvsim::ImageDescription appdata;
    appdata.version = "appdata-2.4.1";
    appdata.recordLength = 144;
    std::vector<uint8_t> record = nvsim::FlashImage::MetadataRecord(appdata, 0);
    description.files["/KelmoDir/application-data/.metadata"] = {std::string(record.begin(), record.end()), 0644};
    return description;
}

}  // namespace clitest
