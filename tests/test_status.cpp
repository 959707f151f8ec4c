// SPDX-License-Identifier: MIT
// nvkeep status, the check a phone's start-up runs: status 0 on a sound
// store, 1 with each reason on stderr when something the phone needs is
// degraded; the report in text and JSON.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_support.h"
#include "device.h"
#include "flash_image.h"

namespace {

using clitest::kNvdataPath;
using clitest::PhoneDescription;
using clitest::ToolPath;

constexpr int kOk = 0, kDegraded = 1;
constexpr const char *kRegionPath = "/dev/shm/libnvkeep_cache";
constexpr uint32_t kBlock = 131072;

nvsim::RunResult Status(nvsim::Device &phone, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{ToolPath(), "status"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return phone.run(argv);
}

std::string Describe(const nvsim::RunResult &result) {
    return "status " + std::to_string(result.status) + "\nstdout:\n" + result.out + "stderr:\n" + result.err;
}

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(Status, ASoundPhoneIsSound) {
    nvsim::Device phone(PhoneDescription());
    nvsim::RunResult first = Status(phone);
    EXPECT_EQ(first.status, kOk) << Describe(first);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.out,
              "region: created now; owner 0, group craft (" + std::to_string(phone.craftGid()) + "), mode 0660, " +
                  std::to_string(phone.readFile(kRegionPath).size()) + " bytes\n"
              "lock: free\n"
              "nvdata file: present, readable; 26 of 26 items read\n"
              "settings copies: partition 4 whole, partition 5 whole, partition 6 whole; a load takes partition 4; "
              "63 of 63 items read\n"
              "factory area: sound, production mode off; 97 of 97 items read; no block 0 journal\n"
              "partition table: partitions 0..8 accepted\n"
              "swapping flag: clear\n"
              "boot environment: imported\n"
              "store: sound\n");

    nvsim::RunResult again = Status(phone, {"--json"});
    EXPECT_EQ(again.status, kOk) << Describe(again);
    nlohmann::json doc = nlohmann::json::parse(again.out);
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(doc["sound"], true);
    EXPECT_EQ(doc["region"]["state"], "attached") << "the second program attaches";
    EXPECT_EQ(doc["region"]["group_name"], "craft");
    EXPECT_EQ(doc["region"]["mode"], "0660");
    EXPECT_EQ(doc["lock"]["state"], "free");
    EXPECT_EQ(doc["nvdata"]["items_read"], 26);
    EXPECT_EQ(doc["settings"]["loaded_from"], 4);
    EXPECT_EQ(doc["settings"]["copies"][2], (nlohmann::json{{"partition", 6}, {"state", "whole"}}));
    EXPECT_EQ(doc["factory"]["production_mode"], false);
    EXPECT_EQ(doc["factory"]["journal"], false);
    EXPECT_EQ(doc["partition_table"]["partitions"].size(), 9u);
    EXPECT_EQ(doc["boot_environment"]["state"], "earlier");
    EXPECT_EQ(doc["degraded"], nlohmann::json::array());
}

// An entry planted at the region's name before the boot, open to all: root
// removes it and creates the region; the report says what it replaced.
TEST(Status, AForeignRegionIsReplacedAndSaidSo) {
    nvsim::Device phone(PhoneDescription());
    phone.writeFile(kRegionPath, std::string(4096, '\0'), 0666);
    const std::string host = phone.hostPath(kRegionPath);
    ASSERT_EQ(chown(host.c_str(), 0, phone.craftGid()), 0);
    ASSERT_EQ(chmod(host.c_str(), 0666), 0);
    nvsim::RunResult result = Status(phone);
    EXPECT_EQ(result.status, kOk) << Describe(result);
    EXPECT_TRUE(Contains(result.out, "region: created now in place of an entry it did not trust (its mode is 0666, not "
                                     "0660); owner 0, group craft"))
        << Describe(result);
}

TEST(Status, ProductionModeAndTheSwappingFlagAreNoFault) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    image.setFactoryItem(292, "1");
    nvsim::Device phone(PhoneDescription(image));
    ASSERT_EQ(phone.run({ToolPath(), "swap-flag", "set"}).status, kOk);
    nvsim::RunResult result = Status(phone);
    EXPECT_EQ(result.status, kOk) << Describe(result);
    EXPECT_TRUE(Contains(result.out, "factory area: sound, production mode on;")) << result.out;
    EXPECT_TRUE(Contains(result.out, "swapping flag: set\n")) << result.out;
}

// A fault planted on a phone, and the reason status gives for it.
struct DegradedCase {
    const char *what;
    std::function<void(nvsim::DeviceDescription &, nvsim::FlashImage &)> describe;  // before the phone exists
    std::function<void(nvsim::Device &, const nvsim::FlashImage &)> plant;          // on the phone, before its boot
    const char *reason;   // part of the stderr line "nvkeep: degraded: ..."
    const char *report;   // part of the report on stdout
    bool traceNvdataReads = false;  // every read of the nvdata file fails with EIO
    const char *alsoReport = nullptr;  // a further part of the report, if any
};

void Nothing(nvsim::DeviceDescription &, nvsim::FlashImage &) {}
void NoPlant(nvsim::Device &, const nvsim::FlashImage &) {}

// A byte of item `index`'s record in a settings copy.
void DamageSettings(nvsim::Device &phone, const nvsim::FlashImage &image, uint32_t partition, uint32_t index) {
    std::vector<uint8_t> flash = phone.flashContent();
    flash[image.partitionOffset(partition) + (index - 100) * 32] ^= 1;
    phone.setFlashContent(flash);
}

const DegradedCase kDegradedCases[] = {
    {"torn settings copy", Nothing, [](nvsim::Device &phone, const nvsim::FlashImage &image) { DamageSettings(phone, image, 6, 150); },
     "the settings copy in partition 6 is torn", "partition 6 torn; a load takes partition 4"},
    {"first settings copy torn at its start", Nothing,
     [](nvsim::Device &phone, const nvsim::FlashImage &image) { DamageSettings(phone, image, 4, 100); },
     "the settings copy in partition 4 is torn", "partition 4 torn, partition 5 whole, partition 6 whole; a load takes partition 5"},
    {"settings copy with an ECC failure", Nothing,
     [](nvsim::Device &phone, const nvsim::FlashImage &image) { phone.flash().tornPages[image.partitionOffset(5) / kBlock] = 1; },
     "the settings copy in partition 5 is ecc-failed", "partition 5 ecc-failed"},
    {"unreadable settings copy", Nothing,
     [](nvsim::Device &phone, const nvsim::FlashImage &image) { phone.flash().faults[image.partitionOffset(6) / kBlock].readErrno = EIO; },
     "the settings copy in partition 6 is unreadable", "partition 6 unreadable"},
    {"refused region", Nothing,
     [](nvsim::Device &phone, const nvsim::FlashImage &) {
         // Made but never sized: even root leaves it, since its creator may
         // still be about to size it.
         phone.writeFile(kRegionPath, "", 0660);
         const std::string host = phone.hostPath(kRegionPath);
         ASSERT_EQ(chown(host.c_str(), 0, phone.craftGid()), 0);
         ASSERT_EQ(chmod(host.c_str(), 0660), 0);
     },
     "the item cache: the item cache /dev/shm/libnvkeep_cache is not the library's (its size is 0, not ",
     "region: refused; owner 0, group craft", false,
     // The entry was there before the load, but nothing was loaded into it.
     "boot environment: not run (no load ran)\n"},
    {"unreadable nvdata file", Nothing, NoPlant, "the nvdata file /KelmoDir/nvdata/EEPROM.dat cannot be read",
     "nvdata file: present, unreadable (Input/output error); items unknown (no cache)", true},
    {"missing nvdata file", [](nvsim::DeviceDescription &description, nvsim::FlashImage &) { description.files.erase(kNvdataPath); },
     NoPlant, "26 of the 26 nvdata items (0..25) cannot be read", "0 of 26 items read"},
    {"factory record damaged", [](nvsim::DeviceDescription &, nvsim::FlashImage &image) {
         std::array<uint8_t, 32> record = nvtest::RecordBytes("X");
         record[31] ^= 1;
         image.setFactoryRecord(250, record);
     },
     NoPlant, "the factory area has damaged records", "factory area: damaged records"},
    {"block 0 being restored", Nothing,
     [](nvsim::Device &phone, const nvsim::FlashImage &) { phone.writeFile("/KelmoDir/nvdata/block0.journal", "journal"); },
     "block 0 is being restored: /KelmoDir/nvdata/block0.journal is present", "/KelmoDir/nvdata/block0.journal present"},
    {"refused partition", [](nvsim::DeviceDescription &, nvsim::FlashImage &image) {
         nvsim::PartitionLayout layout = image.layout();
         layout[3].offset = layout[4].offset;  // single blocks: the offset is what counts
         image.writePartitionTable(layout);
     },
     NoPlant, "the partition table: partition 3 is refused (overlaps partition 4)", "partition 3 refused: overlaps partition 4"},
    {"no group craft", [](nvsim::DeviceDescription &description, nvsim::FlashImage &) { description.craftGroup = false; },
     NoPlant, "the item cache: the group craft does not exist", "region: unavailable"},
};

void PrintTo(const DegradedCase &row, std::ostream *out) { *out << row.what; }

class Degraded : public ::testing::TestWithParam<DegradedCase> {};

TEST_P(Degraded, ExitsOneWithTheReason) {
    const DegradedCase &row = GetParam();
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    nvsim::DeviceDescription description = PhoneDescription(image);
    row.describe(description, image);
    description.flash->image = image.bytes();
    nvsim::Device phone(description);
    row.plant(phone, image);
    nvsim::RunResult result;
    if (row.traceNvdataReads) {
        nvsim::RunOptions options;
        options.env.push_back("ASAN_OPTIONS=detect_leaks=0");
        result = phone.run({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", kNvdataPath, "-e", "inject=read:error=EIO",
                            ToolPath(), "status"},
                           options);
    } else {
        result = Status(phone);
    }
    EXPECT_EQ(result.status, kDegraded) << Describe(result);
    EXPECT_TRUE(Contains(result.err, std::string("nvkeep: degraded: ") + row.reason)) << Describe(result);
    EXPECT_TRUE(Contains(result.out, row.report)) << Describe(result);
    if (row.alsoReport) {
        EXPECT_TRUE(Contains(result.out, row.alsoReport)) << Describe(result);
    }
    EXPECT_TRUE(Contains(result.out, "store: degraded\n")) << Describe(result);

    nvsim::RunResult json = Status(phone, {"--json"});
    EXPECT_EQ(json.status, kDegraded) << Describe(json);
    nlohmann::json doc = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << json.out;
    EXPECT_EQ(doc["sound"], false);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_FALSE(doc["degraded"].empty());
    EXPECT_EQ(doc["error"]["status"], kDegraded);
}

std::string RowName(const ::testing::TestParamInfo<DegradedCase> &row) {
    std::string name = row.param.what;
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Reasons, Degraded, ::testing::ValuesIn(kDegradedCases), RowName);

}  // namespace
