// The nvkeep tool end to end: the real tool and library on a simulated
// phone, checked by output, exit status, JSON validity, and by what the
// phone's files and flash hold afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "device.h"
#include "flash_image.h"

namespace {

using clitest::JsonChecker;
using clitest::kNvdataPath;
using clitest::PhoneDescription;
using clitest::ToolPath;

constexpr int kOk = 0, kFailed = 1, kBadInput = 2;

nvsim::RunResult Tool(nvsim::Device &phone, std::vector<std::string> args, const nvsim::RunOptions &options = {}) {
    args.insert(args.begin(), ToolPath());
    return phone.run(args, options);
}

// The tool with standard input from a file on the phone.
nvsim::RunResult ToolWithInput(nvsim::Device &phone, const std::string &input, std::vector<std::string> args) {
    phone.writeFile("/tmp/input", input);
    args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" < /tmp/input", ToolPath()});
    return phone.run(args);
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string Describe(const nvsim::RunResult &result) {
    return "status " + std::to_string(result.status) + "\nstdout:\n" + result.out + "stderr:\n" + result.err;
}

// What a command may have changed: the cache (as listed), the nvdata file
// and the whole flash.
struct PhoneState {
    std::string listing;
    std::string nvdata;
    std::vector<uint8_t> flash;
    bool operator==(const PhoneState &other) const {
        return listing == other.listing && nvdata == other.nvdata && flash == other.flash;
    }
};

PhoneState StateOf(nvsim::Device &phone) {
    return {Tool(phone, {"list"}).out, phone.exists(kNvdataPath) ? phone.readFile(kNvdataPath) : "", phone.flashContent()};
}

class Cli : public ::testing::Test {
protected:
    // Only root can give the phone's files their owners; without root the
    // case is skipped (root.h) and a bare device stands in meanwhile.
    nvsim::Device phone{geteuid() == 0 ? PhoneDescription() : nvsim::DeviceDescription{}};
};

// ---- Bad input: a clear error, status 2, nothing changed ----

struct BadInputCase {
    const char *what;
    std::vector<std::string> args;
    std::string input;  // standard input, when the command reads it
    const char *error;  // part of the message on stderr
};

const BadInputCase kBadInputs[] = {
    {"unknown name", {"set", "NO_SUCH_ITEM", "1"}, "", "unknown item name \"NO_SUCH_ITEM\""},
    {"name in the wrong case", {"set", "id_dpot", "1"}, "", "unknown item name \"id_dpot\""},
    {"one bad name among good ones", {"set", "ID_DPOT", "7", "TEST_MODE", "1", "NOPE", "2", "--commit"}, "", "unknown item name \"NOPE\""},
    {"value of 28 characters", {"set", "ID_DPOT", std::string(28, 'x')}, "", "value too long for ID_DPOT"},
    {"long value after a good pair", {"set", "TEST_MODE", "1", "SN_UNIT", std::string(30, 'y'), "--commit"}, "", "value too long for SN_UNIT"},
    {"index beyond the items", {"set", "297", "1"}, "", "item index 297 is out of range"},
    {"value missing", {"set", "ID_DPOT", "1", "TEST_MODE"}, "", "set takes pairs of item and value"},
    {"unknown name to get", {"get", "NOPE"}, "", "unknown item name \"NOPE\""},
    {"raw range past the end", {"raw", "read", "114600", "57"}, "", "reach beyond the raw region (114656 bytes)"},
    {"raw range that wraps", {"raw", "read", "4294967295", "2"}, "", "reach beyond the raw region"},
    {"raw offset not a number", {"raw", "read", "12x", "2"}, "", "offset \"12x\" is not a number"},
    {"raw length beyond 32 bits", {"raw", "read", "0", "4294967296"}, "", "length \"4294967296\" is not a number"},
    {"raw write offset past the end", {"raw", "write", "114657"}, "abc", "is beyond the raw region"},
    {"raw write input too long", {"raw", "write", "114650"}, "1234567", "does not fit the raw region from offset 114650 (room for 6 bytes)"},
    {"raw write input not hex", {"raw", "write", "0", "--hex"}, "00 11 zz", "standard input is not hex"},
    {"raw write hex too long", {"raw", "write", "114655", "--hex"}, "0011", "does not fit the raw region"},
    {"buffer value not hex", {"buffer", "write", "137", "0g"}, "", "value is not hex"},
    {"buffer value of odd length", {"buffer", "write", "137", "abc"}, "", "value is not hex"},
    {"buffer value beyond the last item", {"buffer", "write", "290", std::string(200, 'a')}, "", "beyond the last item 296"},
    {"buffer base beyond the items", {"buffer", "read", "297", "4"}, "", "base item 297 is out of range"},
    {"unknown command", {"frobnicate"}, "", "unknown command \"frobnicate\""},
    {"option the command does not take", {"commit", "--hex"}, "", "commit does not take that option"},
    {"-n with two items", {"get", "-n", "ID_DPOT", "TEST_MODE"}, "", "-n takes exactly one item"},
};

void PrintTo(const BadInputCase &row, std::ostream *out) { *out << row.what; }

class BadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, ClearErrorAndNothingChanges) {
    const BadInputCase &row = GetParam();
    nvsim::Device phone(PhoneDescription());
    PhoneState before = StateOf(phone);
    nvsim::RunResult result = row.input.empty() ? Tool(phone, row.args) : ToolWithInput(phone, row.input, row.args);
    EXPECT_EQ(result.status, kBadInput) << Describe(result);
    EXPECT_EQ(result.err.rfind("nvkeep: ", 0), 0u) << Describe(result);
    EXPECT_TRUE(Contains(result.err, row.error)) << Describe(result);
    EXPECT_EQ(result.out, "") << "stdout stays clean for scripts";
    EXPECT_TRUE(StateOf(phone) == before) << "the phone changed";
}

std::string RowName(const ::testing::TestParamInfo<BadInputCase> &row) {
    std::string name = row.param.what;
    std::replace_if(name.begin(), name.end(), [](char c) { return !isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, BadInput, ::testing::ValuesIn(kBadInputs), RowName);

// ---- Items ----

struct TierCase {
    const char *name;  // an item of each medium
    const char *index;
    const char *value;
};
const TierCase kTiers[] = {
    {"TEST_STATUS", "9", "FAIL"},             // nvdata file
    {"NVKEEP_POE_SELECTION", "113", "2"},     // settings blocks
    {"SN_UNIT", "203", "FCH0000X0XX"},        // factory area
};

TEST_F(Cli, SetCommitRebootGetInEveryMedium) {
    for (const TierCase &tier : kTiers) {
        nvsim::RunResult set = Tool(phone, {"set", tier.name, tier.value, "--commit"});
        EXPECT_EQ(set.status, kOk) << Describe(set);
        EXPECT_EQ(set.out, "");
    }
    phone.reboot();
    for (const TierCase &tier : kTiers) {
        nvsim::RunResult byName = Tool(phone, {"get", tier.name});
        EXPECT_EQ(byName.out, std::string(tier.name) + "=" + tier.value + "\n") << Describe(byName);
        EXPECT_EQ(byName.status, kOk);
        nvsim::RunResult byIndex = Tool(phone, {"get", "-n", tier.index});
        EXPECT_EQ(byIndex.out, std::string(tier.value) + "\n") << Describe(byIndex);
    }
}

TEST_F(Cli, SetWithoutCommitStaysInTheCache) {
    ASSERT_EQ(Tool(phone, {"set", "NVKEEP_POE_SELECTION", "3", "TEST_MODE", "1"}).status, kOk);
    std::string listing = Tool(phone, {"list"}).out;
    EXPECT_TRUE(Contains(listing, "113 NVKEEP_POE_SELECTION=3 [not committed]\n")) << listing;
    EXPECT_TRUE(Contains(listing, " 10 TEST_MODE=1 [not committed]\n")) << listing;
    phone.reboot();
    EXPECT_EQ(Tool(phone, {"get", "NVKEEP_POE_SELECTION", "TEST_MODE"}).out, "NVKEEP_POE_SELECTION=0\nTEST_MODE=0\n");
}

TEST_F(Cli, CommitWritesWhatWaits) {
    ASSERT_EQ(Tool(phone, {"set", "TEST_MODE", "1"}).status, kOk);
    nvsim::RunResult commit = Tool(phone, {"commit"});
    EXPECT_EQ(commit.status, kOk) << Describe(commit);
    EXPECT_EQ(phone.readFile(kNvdataPath), clitest::NvdataFile({{10, "1"}}));
}

TEST_F(Cli, ValuesThatStartWithADash) {
    EXPECT_EQ(Tool(phone, {"set", "--", "TESTER_IPADDR", "-1 x"}).status, kOk);
    EXPECT_EQ(Tool(phone, {"get", "-n", "TESTER_IPADDR"}).out, "-1 x\n");
    EXPECT_EQ(Tool(phone, {"set", "NM_HF_M1", "-15"}).status, kOk) << "a negative number needs no --";
    EXPECT_EQ(Tool(phone, {"get", "NM_HF_M1"}).out, "NM_HF_M1=-15\n");
    nvsim::RunResult option = Tool(phone, {"set", "NM_HF_M1", "-x"});
    EXPECT_EQ(option.status, kBadInput);
    EXPECT_TRUE(Contains(option.err, "unknown option -x")) << option.err;
}

TEST_F(Cli, ListShowsEveryNamedItem) {
    nvsim::RunResult result = Tool(phone, {"list"});
    EXPECT_EQ(result.status, kOk);
    std::vector<std::string> lines = Lines(result.out);
    EXPECT_EQ(lines.size(), 190u);
    // An index with two names appears under both.
    EXPECT_TRUE(Contains(result.out, " 14 TEST_REQUEST=0\n 14 MUTE_ENABLED=0\n")) << result.out;
    EXPECT_TRUE(Contains(result.out, "207 MODEL_NUM=NK-7300\n")) << result.out;
    EXPECT_TRUE(Contains(result.out, "100 NVKEEP_ACTIVEPAIR=0\n")) << result.out;
}

TEST(CliDamaged, UnreadableItemsAreShownAsSuch) {
    nvsim::DeviceDescription description = PhoneDescription();
    std::string nvdata = clitest::NvdataFile();
    nvdata[5 * 32] ^= 1;  // item 5's text no longer matches its checksum
    description.files[kNvdataPath] = {nvdata, 0640};
    nvsim::Device phone(description);

    nvsim::RunResult list = Tool(phone, {"list"});
    EXPECT_EQ(list.status, kOk) << "a listing with unreadable items is still a listing";
    EXPECT_TRUE(Contains(list.out, "  5 NM_N25_50 [unreadable]\n")) << list.out;
    EXPECT_TRUE(Contains(list.out, "Checksum mismatch")) << "the library's messages stay on stdout";

    nvdata[7 * 32] ^= 1;  // a second damaged item: each call's messages stand alone
    phone.writeFile(kNvdataPath, nvdata, 0640);
    phone.reboot();
    list = Tool(phone, {"list"});
    EXPECT_TRUE(Contains(list.out, "  7 NM_R5 [unreadable]\n")) << list.out;
    EXPECT_EQ(list.out.find('\0'), std::string::npos) << "no stray bytes between the messages";
    nvsim::RunResult json = Tool(phone, {"list", "--json"});
    EXPECT_TRUE(JsonChecker::Valid(json.out)) << json.out;
    EXPECT_FALSE(Contains(json.out, "\\u0000")) << json.out;

    nvsim::RunResult get = Tool(phone, {"get", "NM_N25_50", "ID_DPOT"});
    EXPECT_EQ(get.status, kFailed);
    EXPECT_TRUE(Contains(get.out, "ID_DPOT=64\n")) << "the readable item is still printed";
    EXPECT_TRUE(Contains(get.err, "reading NM_N25_50 (index 5) failed: the stored record is damaged or was never written"))
        << get.err;
}

TEST(CliPermissions, NotRootChangesNothing) {
    nvsim::Device phone(PhoneDescription());
    PhoneState before = StateOf(phone);
    nvsim::RunOptions user;
    user.uid = phone.unprivilegedUid();
    user.gid = phone.craftGid();
    for (std::vector<std::string> args : {std::vector<std::string>{"set", "ID_DPOT", "1", "--commit"},
                                          {"buffer", "write", "137", "00"},
                                          {"clear-kelmofs"}}) {
        nvsim::RunResult result = Tool(phone, args, user);
        EXPECT_EQ(result.status, kFailed) << Describe(result);
        EXPECT_TRUE(Contains(result.err, "not root: writing items needs the effective user root")) << Describe(result);
    }
    EXPECT_EQ(Tool(phone, {"get", "ID_DPOT"}, user).out, "ID_DPOT=64\n") << "reading needs no root";
    EXPECT_TRUE(StateOf(phone) == before);
}

TEST(CliPermissions, ProductionModeRefusesFactoryItems) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    image.setFactoryItem(292, "1");
    nvsim::Device phone(PhoneDescription(image));
    PhoneState before = StateOf(phone);
    nvsim::RunResult result = Tool(phone, {"set", "TEST_MODE", "1", "SN_UNIT", "X", "--commit"});
    EXPECT_EQ(result.status, kFailed) << Describe(result);
    EXPECT_TRUE(Contains(result.err, "production mode: the factory items (200..296) can no longer be changed")) << result.err;
    EXPECT_TRUE(StateOf(phone) == before);
    // Items of the other media still change.
    EXPECT_EQ(Tool(phone, {"set", "TEST_MODE", "1", "--commit"}).status, kOk);
}

TEST(CliPermissions, NoCacheIsNamed) {
    nvsim::DeviceDescription description = PhoneDescription();
    description.craftGroup = false;
    nvsim::Device phone(description);
    nvsim::RunResult result = Tool(phone, {"get", "ID_DPOT"});
    EXPECT_EQ(result.status, kFailed);
    EXPECT_TRUE(Contains(result.err, "no cache: the shared item cache could not be opened")) << result.err;
    EXPECT_TRUE(Contains(result.out, "No cache")) << "the library's own message stays on stdout";
}

TEST_F(Cli, ClearNvdataAndKelmoFs) {
    EXPECT_EQ(Tool(phone, {"clear-nvdata"}).status, kOk);
    EXPECT_FALSE(phone.exists(kNvdataPath));
    EXPECT_EQ(Tool(phone, {"clear-kelmofs"}).status, kOk);
    phone.reboot();
    EXPECT_EQ(Tool(phone, {"get", "NVKEEP_REBUILD_KELMOFS"}).out, "NVKEEP_REBUILD_KELMOFS=1\n");
}

// ---- Raw region and binary values ----

TEST_F(Cli, RawWriteThenReadAsBytesAndHex) {
    std::string bytes("\x00\x01\xfe\xffhello\n", 10);
    nvsim::RunResult write = ToolWithInput(phone, bytes, {"raw", "write", "1000"});
    EXPECT_EQ(write.status, kOk) << Describe(write);
    phone.reboot();
    EXPECT_EQ(Tool(phone, {"raw", "read", "1000", "10"}).out, bytes);
    EXPECT_EQ(Tool(phone, {"raw", "read", "0x3e8", "4", "--hex"}).out, "0001feff\n");
    ASSERT_EQ(ToolWithInput(phone, "ab cd\nef\n", {"raw", "write", "114653", "--hex"}).status, kOk);
    EXPECT_EQ(Tool(phone, {"raw", "read", "114653", "3", "--hex"}).out, "abcdef\n");
    EXPECT_EQ(Tool(phone, {"raw", "read", "114656", "0", "--hex"}).out, "\n") << "an empty range at the end is valid";
}

TEST(CliRaw, NoIntactCopyFails) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    for (uint32_t partition = 4; partition <= 6; ++partition) image.setRawRegion(partition, {1, 2, 3}, false);
    nvsim::Device phone(PhoneDescription(image));
    nvsim::RunResult result = Tool(phone, {"raw", "read", "0", "4"});
    EXPECT_EQ(result.status, kFailed);
    EXPECT_EQ(result.out, "") << "no bytes when none could be read";
    EXPECT_TRUE(Contains(result.err, "no settings block copy holds an intact raw region")) << result.err;
}

TEST_F(Cli, BufferWriteChangesTheRootFileSystemVersion) {
    nvsim::ImageDescription rfs;
    rfs.version = "rfs-9.9.9";
    std::vector<uint8_t> record = nvsim::FlashImage::MetadataRecord(rfs, 1);
    std::string hex;
    for (uint8_t byte : record) {
        const char digits[] = "0123456789abcdef";
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    nvsim::RunResult write = Tool(phone, {"buffer", "write", "115", hex});
    EXPECT_EQ(write.status, kOk) << Describe(write);
    EXPECT_EQ(Tool(phone, {"buffer", "read", "115", std::to_string(record.size())}).out, hex + "\n");
    EXPECT_TRUE(Contains(Tool(phone, {"versions"}).out, "3 active-rootfs=rfs-9.9.9\n"));
}

// ---- Flash and software ----

TEST(CliFlash, PartitionsTellWhichImagesVerify) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    nvsim::ImageDescription broken;
    broken.version = "boot-1.0.3";
    broken.data.assign(4096, 0x5a);
    broken.fault = nvsim::ImageFault::WrongDigest;
    image.writeSingleImage(2, broken);
    nvsim::Device phone(PhoneDescription(image));

    nvsim::RunResult result = Tool(phone, {"partitions"});
    EXPECT_EQ(result.status, kOk) << Describe(result);
    std::vector<std::string> lines = Lines(result.out);
    auto line = [&lines](const std::string &start) {
        for (const std::string &l : lines)
            if (l.rfind(start, 0) == 0) return l;
        return std::string("<none>");
    };
    EXPECT_EQ(line("  1  "), "  1  0x00020000  131072          1  image copy 1        yes");
    EXPECT_TRUE(Contains(line("  2  "), "image copy 2        no")) << result.out;
    EXPECT_TRUE(Contains(line("  7  "), "2097152        16  pair image 0        yes")) << result.out;
    EXPECT_TRUE(Contains(line("  9  "), "end of pair images  -")) << result.out;
    EXPECT_TRUE(Contains(result.out, "Flash_Partition_Read on partition 2 returns -1")) << "the library's own line";
}

TEST_F(Cli, VersionsFollowTheSwappingFlag) {
    nvsim::RunResult before = Tool(phone, {"versions"});
    EXPECT_EQ(before.status, kOk) << Describe(before);
    EXPECT_EQ(before.out,
              "0 single-image=boot-1.0.3\n1 active-pair-image=app-2.4.1\n2 inactive-pair-image=app-2.3.9\n"
              "3 active-rootfs=rfs-2.4.1\n4 inactive-rootfs=rfs-2.3.9\n5 application-data=appdata-2.4.1\n"
              "active-pair=0\nswapping=0\n");
    EXPECT_TRUE(Contains(Tool(phone, {"versions", "--raw"}).out, "3 active-rootfs=rfs-2.4.1+\n"));

    EXPECT_EQ(Tool(phone, {"swap-flag", "-n"}).out, "0\n");
    EXPECT_EQ(Tool(phone, {"swap-flag", "set"}).status, kOk);
    EXPECT_EQ(Tool(phone, {"swap-flag"}).out, "swapping=1\n");
    std::string after = Tool(phone, {"versions"}).out;
    EXPECT_TRUE(Contains(after, "1 active-pair-image=app-2.3.9\n")) << after;
    EXPECT_TRUE(Contains(after, "active-pair=1\nswapping=1\n")) << after;
}

TEST_F(Cli, AppTypeOfBothRootFileSystems) {
    nvsim::RunResult both = Tool(phone, {"app-type"});
    EXPECT_EQ(both.out, "running=SIP\ninactive=H.323\n") << Describe(both);
    EXPECT_EQ(both.status, kOk);
    EXPECT_EQ(Tool(phone, {"app-type", "-n", "inactive"}).out, "H.323\n");
    EXPECT_EQ(Tool(phone, {"app-type", "sideways"}).status, kBadInput);
}

TEST(CliSoftware, MissingApplicationDataFailsTheQuery) {
    nvsim::DeviceDescription description = PhoneDescription();
    description.files.erase("/KelmoDir/application-data/.metadata");
    nvsim::Device phone(description);
    nvsim::RunResult result = Tool(phone, {"versions"});
    EXPECT_EQ(result.status, kFailed);
    EXPECT_TRUE(Contains(result.out, "5 application-data [unavailable]\n")) << result.out;
    EXPECT_TRUE(Contains(result.err, "reading the version of application-data failed")) << result.err;
}

// ---- JSON ----

struct JsonCase {
    std::vector<std::string> args;
    const char *mustHold;  // a part of the document
};
const JsonCase kJsonQueries[] = {
    {{"get", "MODEL_NUM", "113"}, "\"name\":\"MODEL_NUM\",\"readable\":true,\"value\":\"NK-7300\",\"committed\":true"},
    {{"list"}, "{\"index\":296,\"name\":\"ID_LCD_2_GLASS\""},
    {{"partitions"}, "{\"number\":7,\"offset\":1048576,\"size\":2097152,\"blocks\":16,\"content\":\"pair image 0\",\"verifies\":true}"},
    {{"versions"}, "{\"type\":5,\"name\":\"application-data\",\"version\":\"appdata-2.4.1\"}"},
    {{"app-type"}, "\"running\":\"SIP\",\"inactive\":\"H.323\""},
    {{"swap-flag"}, "\"swapping\":false"},
    {{"raw", "read", "0", "2"}, "\"offset\":0,\"length\":2,\"hex\":\""},
    {{"buffer", "read", "115", "4"}, "\"hex\":\"8c000000\""},
    {{"commit"}, "\"ok\":true"},
};

TEST_F(Cli, EveryQueryGivesValidJson) {
    for (const JsonCase &row : kJsonQueries) {
        std::vector<std::string> args = row.args;
        args.push_back("--json");
        nvsim::RunResult result = Tool(phone, args);
        EXPECT_EQ(result.status, kOk) << Describe(result);
        EXPECT_TRUE(JsonChecker::Valid(result.out)) << result.out;
        EXPECT_TRUE(Contains(result.out, row.mustHold)) << result.out;
    }
}

TEST(CliJson, LibraryMessagesGoInsideTheDocument) {
    nvsim::DeviceDescription description = PhoneDescription();
    std::string nvdata = clitest::NvdataFile();
    nvdata[3] ^= 1;  // item 0 damaged
    description.files[kNvdataPath] = {nvdata, 0640};
    description.files["/KelmoDir/application-data/.metadata"] = {"", 0644};
    nvsim::Device phone(description);
    for (std::vector<std::string> args : {std::vector<std::string>{"--json", "get", "ID_DPOT"}, {"list", "--json"}, {"versions", "--json"}}) {
        nvsim::RunResult result = Tool(phone, args);
        EXPECT_TRUE(JsonChecker::Valid(result.out)) << result.out;
        EXPECT_TRUE(Contains(result.out, "\"library_messages\":[\"")) << result.out;
    }
    nvsim::RunResult get = Tool(phone, {"get", "--json", "ID_DPOT"});
    EXPECT_EQ(get.status, kFailed);
    EXPECT_TRUE(Contains(get.out, "\"readable\":false,\"value\":null")) << get.out;
    EXPECT_TRUE(Contains(get.out, "Checksum mismatch")) << get.out;
}

TEST(CliJson, MessagesWhileTheLibraryLoadsStayOutOfTheData) {
    nvsim::DeviceDescription description = PhoneDescription();
    description.craftGroup = false;  // the library cannot open its cache while it loads
    nvsim::Device phone(description);
    nvsim::RunResult json = Tool(phone, {"swap-flag", "--json"});
    EXPECT_TRUE(JsonChecker::Valid(json.out)) << json.out;
    EXPECT_TRUE(Contains(json.out, "Call to getgrnam for craft failed")) << json.out;
    nvsim::RunResult bare = Tool(phone, {"swap-flag", "-n"});
    EXPECT_EQ(bare.out, "0\n");
    EXPECT_TRUE(Contains(bare.err, "Call to getgrnam for craft failed")) << bare.err;
    nvsim::RunResult text = Tool(phone, {"swap-flag"});
    EXPECT_TRUE(Contains(text.out, "Call to getgrnam for craft failed")) << "plain text keeps them on stdout";
}

TEST_F(Cli, JsonEscapesEveryByte) {
    ASSERT_EQ(Tool(phone, {"set", "TESTER_IPADDR", "a\"b\\c\td\x01\xe9"}).status, kOk);
    nvsim::RunResult result = Tool(phone, {"get", "--json", "TESTER_IPADDR"});
    EXPECT_TRUE(JsonChecker::Valid(result.out)) << result.out;
    EXPECT_TRUE(Contains(result.out, "\"value\":\"a\\\"b\\\\c\\td\\u0001\\u00e9\"")) << result.out;
}

// ---- Help ----

TEST_F(Cli, HelpForEveryCommand) {
    const std::vector<std::vector<std::string>> commands = {
        {"get"}, {"set"}, {"commit"}, {"list"}, {"raw", "read"}, {"raw", "write"}, {"buffer", "read"}, {"buffer", "write"},
        {"partitions"}, {"versions"}, {"app-type"}, {"swap-flag"}, {"clear-nvdata"}, {"clear-kelmofs"}};
    for (std::vector<std::string> command : commands) {
        std::string words = command[0] + (command.size() > 1 ? " " + command[1] : "");
        command.push_back("--help");
        nvsim::RunResult result = Tool(phone, command);
        EXPECT_EQ(result.status, kOk) << words;
        EXPECT_EQ(result.out.rfind("usage: nvkeep " + words + " ", 0), 0u) << result.out;
    }
    nvsim::RunResult general = Tool(phone, {"--help"});
    EXPECT_EQ(general.status, kOk);
    EXPECT_TRUE(Contains(general.out, "Exit status: 0 all done, 1 a call failed, 2 bad usage or input"));
}

}  // namespace
