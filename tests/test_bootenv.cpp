// SPDX-License-Identifier: MIT
// The boot environment import at load: the first line of each of the five
// variables, less one newline, goes into its item; the factory area, when it
// reads well, has the last word.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>
#include <string>

#include "flash_image.h"
#include "support.h"

using nvtest::Log;

namespace {

// In index order.
const std::vector<std::pair<std::string, uint32_t>> kItemOf = {{"kelmo_ID_LCD_GLASS", 201},
                                                 {"ethaddr", 202},
                                                 {"kelmo_MODEL_NUM", 207},
                                                 {"kelmo_HW_VER", 208},
                                                 {"kelmo_GEN_VER", 209}};

std::map<std::string, std::string> UsualEnvironment() {
    return {{"kelmo_ID_LCD_GLASS", "glass-2\n"},
            {"ethaddr", "02:4e:4b:aa:bb:cc\n"},
            {"kelmo_MODEL_NUM", "NKD402\n"},
            {"kelmo_HW_VER", "rev-B\n"},
            {"kelmo_GEN_VER", "gen-4\n"}};
}

struct EnvCase {
    const char *title;
    std::string variable;
    const char *output;    // what the tool prints; nullptr: the variable is not set
    std::string item;      // expected read of the item, as the probe prints it
    std::string loadNote;  // a message expected while loading ("" for none)
};

void PrintTo(const EnvCase &c, std::ostream *out) { *out << c.title; }

class BootEnvTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(BootEnvTest, ImportsFirstLine) {
    const EnvCase &c = GetParam();
    nvsim::DeviceDescription description;
    description.bootEnv = UsualEnvironment();
    if (c.output == nullptr) {
        description.bootEnv.erase(c.variable);
    } else {
        description.bootEnv[c.variable] = c.output;
    }
    nvsim::Device device(description);
    const std::string out = nvtest::Masked(
        device.call({"echo begin", "read 201", "read 202", "read 207", "read 208", "read 209"}).out);
    const std::string marker = "= echo begin -> 0\n";
    const size_t begin = out.find(marker);
    ASSERT_NE(begin, std::string::npos) << out;
    const std::string load = out.substr(0, begin);
    const std::string reads = out.substr(begin + marker.size());

    std::string expected;
    for (const auto &[variable, index] : kItemOf) {
        std::string line = "= read " + std::to_string(index) + " -> ";
        if (variable == c.variable) {
            line = c.item;
        } else {
            std::string value = UsualEnvironment()[variable];
            line += "0 \"" + value.substr(0, value.size() - 1) + "\"\n";
        }
        expected += line;
    }
    EXPECT_EQ(reads, expected) << c.title;
    if (!c.loadNote.empty()) {
        EXPECT_NE(load.find(c.loadNote), std::string::npos) << c.title << "\n" << load;
    }
    EXPECT_EQ(load.find("ReadEnv"), std::string::npos) << "no row failed:\n" << load;
}

const std::string kZeroRead =
    Log("RetrieveItem", "item", "Checksum mismatch, expected=0x00000000, calculated=0x7f8f8816\n");

std::string TooLong(unsigned length) {
    return Log("StoreItem", "item",
               "Data is too long (" + std::to_string(length) + "), cannot exceed 27 characters\n");
}

std::string CaseName(const ::testing::TestParamInfo<EnvCase> &info) { return info.param.title; }

INSTANTIATE_TEST_SUITE_P(
    EnvironmentValues, BootEnvTest,
    ::testing::Values(
        EnvCase{"SixCharactersAndNewline", "kelmo_MODEL_NUM", "ABC123\n", "= read 207 -> 0 \"ABC123\"\n", ""},
        EnvCase{"CarriageReturnIsKept", "kelmo_HW_VER", "rev-C\r\n", "= read 208 -> 0 \"rev-C\\r\"\n", ""},
        EnvCase{"OnlyFirstLine", "kelmo_GEN_VER", "first\nsecond\n", "= read 209 -> 0 \"first\"\n", ""},
        EnvCase{"NoFinalNewline", "kelmo_ID_LCD_GLASS", "tail", "= read 201 -> 0 \"tail\"\n", ""},
        EnvCase{"OnlyNewline", "ethaddr", "\n", "= read 202 -> 0 \"\"\n", ""},
        EnvCase{"OneNewlineRemoved", "ethaddr", "a\n\n", "= read 202 -> 0 \"a\"\n", ""},
        EnvCase{"BlanksAreKept", "kelmo_MODEL_NUM", " NKD 402 \n", "= read 207 -> 0 \" NKD 402 \"\n", ""},
        EnvCase{"LongestThatFits", "kelmo_MODEL_NUM", "123456789012345678901234567\n",
                "= read 207 -> 0 \"123456789012345678901234567\"\n", ""},
        EnvCase{"NotSet", "kelmo_HW_VER", nullptr, "= read 208 -> 0 \"\"\n", ""},
        EnvCase{"ThirtyCharactersRefused", "kelmo_MODEL_NUM", "123456789012345678901234567890\n",
                kZeroRead + Log("ReadCache", "cache", "Failed to read item 207 from cache\n") +
                    "= read 207 -> -1 \"\"\n",
                TooLong(30)},
        EnvCase{"FirstNinetyNineOfLongLineRefused", "kelmo_GEN_VER",
                "x123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"
                "0123456789012345678901234567890123456789012345678\n",
                kZeroRead + Log("ReadCache", "cache", "Failed to read item 209 from cache\n") +
                    "= read 209 -> -1 \"\"\n",
                TooLong(99)}),
    CaseName);

// The table that the VMs run on the real fw_printenv of libubootenv-tool
// (systest/vm/bootenv-table), on the stand-in: values set, a variable that
// is not there, an empty value, one too long for an item.
TEST(BootEnv, SharedTableAnswersAsOnTheRealTool) {
    std::ifstream file(NVKEEP_BOOTENV_TABLE);
    ASSERT_TRUE(file) << NVKEEP_BOOTENV_TABLE;
    nvsim::DeviceDescription description;
    std::vector<std::string> reads;
    std::string loadNotes, expected;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream row(line);
        std::string variable, item, value, answer;
        row >> variable >> item >> value >> answer;
        if (value == "empty") description.bootEnv[variable] = "\n";
        else if (value != "unset") description.bootEnv[variable] = value + "\n";
        reads.push_back("read " + item);
        if (answer == "empty") {
            expected += "= read " + item + " -> 0 \"\"\n";
        } else if (answer == "refused") {
            loadNotes += Log("StoreItem", "item", "Data is too long (" + std::to_string(value.size()) +
                                                      "), cannot exceed 27 characters\n");
            expected += Log("RetrieveItem", "item", "Checksum mismatch, expected=0x00000000, calculated=0x7f8f8816\n") +
                        Log("ReadCache", "cache", "Failed to read item " + item + " from cache\n") + "= read " + item +
                        " -> -1 \"\"\n";
        } else {
            expected += "= read " + item + " -> 0 \"" + answer + "\"\n";
        }
    }
    ASSERT_EQ(reads.size(), 5u) << "a row for each variable the load imports";
    // A flash that is not the phone's, as in the VMs: the imported values stand.
    nvsim::FlashDescription foreign;
    foreign.name = "NAND simulator partition 0\n";
    description.flash = foreign;
    nvsim::Device device(description);
    const std::string out = nvtest::Masked(device.call(reads).out);
    const std::string mtd = "Cannot init MTD.\nFlash_Partition_Read on partition ";
    EXPECT_EQ(out, loadNotes + mtd + "4 returns -1\n" + mtd + "5 returns -1\n" + mtd + "6 returns -1\n" + mtd +
                       "0 returns -1\n" + expected);
}

TEST(BootEnv, ToolRunOncePerVariableInOrder) {
    nvsim::DeviceDescription description;
    description.bootEnv = UsualEnvironment();
    nvsim::Device device(description);
    device.call({"read 201"});
    device.call({"read 201"});
    EXPECT_EQ(device.readFile("/sim/fw_printenv.log"),
              "kelmo_ID_LCD_GLASS\nethaddr\nkelmo_MODEL_NUM\nkelmo_HW_VER\nkelmo_GEN_VER\n");
}

TEST(BootEnv, MissingToolGivesEmptyValues) {
    nvsim::DeviceDescription description;
    description.bootEnv = UsualEnvironment();
    description.fwPrintenvPresent = false;
    nvsim::Device device(description);
    EXPECT_EQ(nvtest::Calls(device, {"read 201", "read 209", "write 30 x"}),
              "= read 201 -> 0 \"\"\n= read 209 -> 0 \"\"\n" +
                  Log("ValidateAndCompareItem", "item",
                      "checksum mismatch, expected=0x00000000, calculated=0x7f8f8816\n") +
                  "= write 30 x -> 0\n");
}

// The second child cannot be started: the other rows are imported, the load
// fails, and later processes find the region with those four items.
TEST(BootEnv, FailedStartOfOneChildFailsTheLoad) {
    nvsim::DeviceDescription description;
    description.bootEnv = UsualEnvironment();
    nvsim::Device device(description);
    nvsim::RunOptions traced;
    traced.env.push_back("ASAN_OPTIONS=detect_leaks=0");  // LeakSanitizer cannot run under ptrace
    nvsim::RunResult loader = device.run({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                          "inject=clone,clone3,fork,vfork:error=ENOMEM:when=2", nvsim::ProbePath(),
                                          "read 201"},
                                         traced);
    EXPECT_EQ(nvtest::Masked(loader.out),
              Log("ReadEnv", "ubootenv", "popen(\"/sbin/fw_printenv -n ethaddr 2> /dev/null\") failed: errno=12\n") +
                  nvtest::NoFlashAtLoad() + Log("ReadLock", "cache", "No cache\n") + Log("ReadCache", "cache", "No cache\n") +
                  Log("Unlock", "cache", "No cache\n") + "= read 201 -> -1 \"\"\n");
    EXPECT_EQ(device.readFile("/sim/fw_printenv.log"), "kelmo_ID_LCD_GLASS\nkelmo_MODEL_NUM\nkelmo_HW_VER\nkelmo_GEN_VER\n");
    EXPECT_EQ(nvtest::Calls(device, {"read 201", "read 202", "read 209"}),
              "= read 201 -> 0 \"glass-2\"\n" + kZeroRead +
                  Log("ReadCache", "cache", "Failed to read item 202 from cache\n") +
                  "= read 202 -> -1 \"\"\n= read 209 -> 0 \"gen-4\"\n");
}

TEST(BootEnv, FactoryAreaReplacesImportedValues) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    image.setFactoryItem(201, "factory-glass");
    image.setFactoryItem(207, "factory-model");
    nvsim::DeviceDescription description;
    description.bootEnv = UsualEnvironment();
    nvsim::FlashDescription flash;
    flash.image = image.bytes();
    description.flash = flash;
    nvsim::Device device(description);
    EXPECT_EQ(nvtest::Calls(device, {"read 201", "read 207"}),
              "= read 201 -> 0 \"factory-glass\"\n= read 207 -> 0 \"factory-model\"\n");
    EXPECT_EQ(device.readFile("/sim/fw_printenv.log"),
              "kelmo_ID_LCD_GLASS\nethaddr\nkelmo_MODEL_NUM\nkelmo_HW_VER\nkelmo_GEN_VER\n");
}

// A tool slower than its time-out for one variable fails that row alone:
// the load still reads the settings blocks and the factory area, so a later
// process reads every flash item as on a phone whose tool answers at once.
TEST(BootEnv, SlowToolCostsOnlyItsOwnRow) {
    std::vector<std::string> reads;
    for (uint32_t i : {100u, 114u, 162u, 200u, 202u, 250u, 296u}) reads.push_back("read " + std::to_string(i));
    auto phone = [] {
        nvsim::DeviceDescription description = nvtest::PhoneDescription();
        description.bootEnv = UsualEnvironment();
        return description;
    };
    nvsim::Device prompt(phone());
    const std::string expected = nvtest::Calls(prompt, reads);

    nvsim::Device slow(phone());
    slow.writeFile("/sim/fw_printenv.delay.ethaddr", "6\n");
    const nvsim::RunResult loader = slow.call({"echo loaded"});
    EXPECT_EQ(nvtest::Masked(loader.out),
              Log("ReadEnv", "ubootenv",
                  "Timed out after 4 s waiting for \"/sbin/fw_printenv -n ethaddr 2> /dev/null\": stopped it\n") +
                  "= echo loaded -> 0\n");
    EXPECT_EQ(nvtest::Calls(slow, reads), expected);
    EXPECT_EQ(slow.readFile("/sim/fw_printenv.log"),
              "kelmo_ID_LCD_GLASS\nethaddr\nkelmo_MODEL_NUM\nkelmo_HW_VER\nkelmo_GEN_VER\n");
}

// A read of the tool's answer that fails while the tool still runs: the
// row fails and the tool is stopped, not waited for without end.
TEST(BootEnv, FailedReadStopsTheTool) {
#if defined(__arm__)
    // Under qemu-user the traced run hangs before the program sees the
    // injected failure; the owner's code is the same on every architecture.
    GTEST_SKIP() << "strace's poll injection does not reach a program run by qemu-user";
#endif
    nvsim::DeviceDescription description;
    description.bootEnv = UsualEnvironment();
    description.fwPrintenvDelayMs = 3600 * 1000;
    nvsim::Device device(description);
    nvsim::RunOptions traced;
    traced.env.push_back("ASAN_OPTIONS=detect_leaks=0");  // LeakSanitizer cannot run under ptrace
    traced.timeoutMs = 60000;
    const auto started = std::chrono::steady_clock::now();
    const nvsim::RunResult loader = device.run(
        {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=poll,ppoll:error=ENOMEM", nvsim::ProbePath(),
         "echo loaded"},
        traced);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    std::string expected;
    for (int row = 0; row < 5; ++row) expected += Log("ReadEnv", "ubootenv", "fgets() failed: errno=12\n");
    EXPECT_EQ(nvtest::Masked(loader.out), expected + nvtest::NoFlashAtLoad() + "= echo loaded -> 0\n");
}

}  // namespace
