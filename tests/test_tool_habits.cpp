// SPDX-License-Identifier: MIT
// The nvkeep tool on the factory line and in the habits of fw_printenv and
// getprop: values a factory item cannot hold are refused before anything is
// written (unless --force), get without names prints everything, an index
// is shown by its name, and the command groups have their own help.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "device.h"
#include "root.h"

namespace {

using clitest::PhoneDescription;
using clitest::ToolPath;

// Runs the tool's set, get, list and help commands on simulated phones and checks what they print,
// what they refuse and what lasts over a reboot. The table kRefusedValues drives RefusedValue,
// which compares the cache and the flash before and after each refused set; the ToolHabits tests
// cover accepted and forced values, the forms of get and the group help. Each Tool call starts the
// program afresh, so what one call leaves for the next is held by the phone: an uncommitted value
// shows in later calls, and the tests use reboot to prove that a value was committed.
constexpr int kOk = 0, kBadInput = 2;

// The list is taken by value, so putting the tool's path in front leaves the caller's arguments as
// they were.
nvsim::RunResult Tool(nvsim::Device &phone, std::vector<std::string> args) {
    args.insert(args.begin(), ToolPath());
    return phone.run(args);
}

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string Describe(const nvsim::RunResult &result) {
    return "status " + std::to_string(result.status) + "\nstdout:\n" + result.out + "stderr:\n" + result.err;
}

class ToolHabits : public ::testing::Test {
protected:
    // Built anew for each test. The full phone is described only when the tests run as root; any
    // other user gets an empty description.
    nvsim::Device phone{geteuid() == 0 ? PhoneDescription() : nvsim::DeviceDescription{}};
};

// ---- Factory-line values ----

struct ValueCase {
    const char *what;
    // Name and value pairs first, then at most one flag. The loop that writes the same pairs to a
    // file depends on this order.
    std::vector<std::string> args;  // after "set"
    const char *error;              // part of the message on stderr
};

// The row names go to GoogleTest unchanged, so they may hold only letters, digits and underscores.
// In the row by index, 0xca is 202, and the message must still say ETHERADD. The row with a good
// pair first shows that the good value is held back as well.
const ValueCase kRefusedValues[] = {
    {"mac_that_is_no_mac", {"ETHERADD", "not-a-mac"}, "ETHERADD: \"not-a-mac\" is not a MAC address"},
    {"mac_of_five_bytes", {"ETHERADD", "02:1a:2b:3c:4d"}, "is not a MAC address"},
    {"mac_with_dashes", {"ETHERADD", "02-1a-2b-3c-4d-5e"}, "is not a MAC address"},
    {"mac_with_a_trailing_colon", {"ETHERADD", "02:1a:2b:3c:4d:5e:"}, "is not a MAC address"},
    {"mac_of_one_digit_groups", {"ETHERADD", "2:1a:2b:3c:4d:5e"}, "is not a MAC address"},
    {"mac_empty", {"ETHERADD", ""}, "is not a MAC address"},
    {"mac_by_index", {"0xca", "02:1a:2b:3c:4d:zz"}, "ETHERADD: \"02:1a:2b:3c:4d:zz\" is not a MAC address"},
    {"mac_after_a_good_pair", {"SN_UNIT", "NK24W000001", "ETHERADD", "nope", "--commit"}, "is not a MAC address"},
    {"active_pair_of_two", {"NVKEEP_ACTIVEPAIR", "2"}, "NVKEEP_ACTIVEPAIR: \"2\" is not 0 or 1"},
    {"active_pair_of_two_digits", {"NVKEEP_ACTIVEPAIR", "01"}, "is not 0 or 1"},
    {"production_mode_as_a_word", {"NVKEEP_OPERATIONAL_MODE", "yes"}, "NVKEEP_OPERATIONAL_MODE: \"yes\" is not 0 or 1"},
    {"production_mode_empty", {"NVKEEP_OPERATIONAL_MODE", ""}, "is not 0 or 1"},
};

void PrintTo(const ValueCase &row, std::ostream *out) { *out << row.what; }

class RefusedValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(RefusedValue, IsRefusedBeforeAnythingIsWritten) {
    const ValueCase &row = GetParam();
    nvsim::Device phone(PhoneDescription());
    // The list runs before the flash is copied, so anything the first run's load writes is already
    // part of the baseline.
    const std::string before = Tool(phone, {"list"}).out;
    const std::vector<uint8_t> flash = phone.flashContent();
    std::vector<std::string> args = row.args;
    args.insert(args.begin(), "set");
    nvsim::RunResult result = Tool(phone, args);
    EXPECT_EQ(result.status, kBadInput) << Describe(result);
    EXPECT_TRUE(Contains(result.err, row.error)) << Describe(result);
    EXPECT_TRUE(Contains(result.err, "--force writes it anyway")) << Describe(result);
    EXPECT_TRUE(Contains(result.err, "nothing was changed")) << Describe(result);
    EXPECT_EQ(Tool(phone, {"list"}).out, before) << "the cache changed";
    // Compared inside EXPECT_TRUE so that a failure prints the short message, not flash bytes.
    EXPECT_TRUE(phone.flashContent() == flash) << "the flash changed";

    // The same pairs in a file for set -s.
    std::string lines = "TEST_STATUS FAIL\n";
    // Takes the arguments two at a time and drops an odd last one: with five, i = 0 and 2 are used
    // and i = 4 fails the test 5 < 5, so --commit stays out of the file.
    for (size_t i = 0; i + 1 < row.args.size(); i += 2) lines += row.args[i] + "=" + row.args[i + 1] + "\n";
    phone.writeFile("/tmp/items", lines);
    nvsim::RunResult script = Tool(phone, {"set", "-s", "/tmp/items"});
    EXPECT_EQ(script.status, kBadInput) << Describe(script);
    EXPECT_TRUE(Contains(script.err, row.error)) << Describe(script);
    // The file opens with a sound TEST_STATUS line, so an unchanged list proves that lines before
    // the refused one are not written either.
    EXPECT_EQ(Tool(phone, {"list"}).out, before) << "set -s changed the cache";
}

INSTANTIATE_TEST_SUITE_P(FactoryLineItems, RefusedValue, ::testing::ValuesIn(kRefusedValues),
                         [](const ::testing::TestParamInfo<ValueCase> &row) { return std::string(row.param.what); });

TEST_F(ToolHabits, SoundFactoryValuesAreWritten) {
    // The sample data's locally administered form, upper-case digits, and both flags.
    nvsim::RunResult set = Tool(phone, {"set", "ETHERADD", "02:1A:2b:3C:4d:5F", "NVKEEP_ACTIVEPAIR", "1",
                                        "NVKEEP_OPERATIONAL_MODE", "0", "--commit"});
    EXPECT_EQ(set.status, kOk) << Describe(set);
    // Only what was committed outlives the reboot, so the next line proves that the values reached
    // the flash. It also shows that the digits keep the case they were given in.
    phone.reboot();
    EXPECT_EQ(Tool(phone, {"get", "ETHERADD", "NVKEEP_ACTIVEPAIR"}).out, "ETHERADD=02:1A:2b:3C:4d:5F\nNVKEEP_ACTIVEPAIR=1\n");
}

TEST_F(ToolHabits, ForceWritesWhatTheCheckRefuses) {
    // A dry run names the old and the new value and writes neither, so the real set that follows
    // still starts from the phone's own address.
    nvsim::RunResult dry = Tool(phone, {"set", "ETHERADD", "not-a-mac", "--force", "--dry-run"});
    EXPECT_EQ(dry.status, kOk) << Describe(dry);
    EXPECT_EQ(dry.out, "ETHERADD: 02:1a:2b:3c:4d:5e -> not-a-mac\ndry run: nothing was written\n");
    nvsim::RunResult set = Tool(phone, {"set", "ETHERADD", "not-a-mac", "NVKEEP_ACTIVEPAIR", "7", "--force", "--commit"});
    EXPECT_EQ(set.status, kOk) << Describe(set);
    EXPECT_EQ(set.err, "");
    phone.writeFile("/tmp/items", "ETHERADD=still-no-mac\n");
    // This set has no --commit, yet its value is the one read after the reboot: values from a file
    // are committed by the command itself. The pair's 7 comes from the set before it.
    EXPECT_EQ(Tool(phone, {"set", "--force", "-s", "/tmp/items"}).status, kOk);
    phone.reboot();
    EXPECT_EQ(Tool(phone, {"get", "ETHERADD", "NVKEEP_ACTIVEPAIR"}).out, "ETHERADD=still-no-mac\nNVKEEP_ACTIVEPAIR=7\n");
}

// ---- fw_printenv and getprop habits ----

TEST_F(ToolHabits, GetWithoutNamesPrintsWhatListPrints) {
    // Leaves one uncommitted item on the phone, so the two commands must also agree on the mark
    // for it.
    ASSERT_EQ(Tool(phone, {"set", "TEST_MODE", "1"}).status, kOk);
    for (const char *form : {"", "--shell", "--json"}) {
        std::vector<std::string> get = {"get"}, list = {"list"};
        // The empty form stands for no option at all; pushed as it is, it would reach the tool as
        // an empty argument.
        if (*form) {
            get.push_back(form);
            list.push_back(form);
        }
        nvsim::RunResult all = Tool(phone, get);
        EXPECT_EQ(all.status, kOk) << form << "\n" << Describe(all);
        EXPECT_EQ(all.out, Tool(phone, list).out) << form;
    }
    EXPECT_TRUE(Contains(Tool(phone, {"get"}).out, " 10 TEST_MODE=1 [not committed]\n"));
}

TEST_F(ToolHabits, AnIndexIsShownByItsName) {
    // Indexes may be hexadecimal, as here where 0x71 is 113, or decimal as in the next lines.
    EXPECT_EQ(Tool(phone, {"get", "0x71"}).out, "NVKEEP_POE_SELECTION=0\n");
    EXPECT_EQ(Tool(phone, {"get", "203", "ID_DPOT"}).out, "SN_UNIT=NK24W170042\nID_DPOT=64\n");
    EXPECT_EQ(Tool(phone, {"get", "14"}).out, "TEST_REQUEST=0\n") << "the first of an index's two names";
    EXPECT_EQ(Tool(phone, {"get", "MUTE_ENABLED"}).out, "MUTE_ENABLED=0\n") << "a name stays as asked";
}

TEST_F(ToolHabits, EachCommandGroupHasItsHelp) {
    const std::string general = Tool(phone, {"--help"}).out;
    for (const char *group : {"raw", "buffer", "partition"}) {
        nvsim::RunResult help = Tool(phone, {group, "--help"});
        EXPECT_EQ(help.status, kOk) << Describe(help);
        EXPECT_NE(help.out, general) << group;
        // rfind with position 0 can match only at the start, so this checks that the help begins
        // with the group's usage line.
        EXPECT_EQ(help.out.rfind(std::string("usage: nvkeep ") + group + " ", 0), 0u) << help.out;
        // Each command of the group, by its words, and where its own help is.
        std::istringstream rows(Tool(phone, {"--list-commands"}).out);
        // The group's commands are taken from the tool's own list, where the words come before a
        // tab, so a command added to that list must also appear in the group's help.
        for (std::string row; std::getline(rows, row);) {
            std::string words = row.substr(0, row.find('\t'));
            // The space after the group keeps out a command whose first word merely begins with
            // the group's name.
            if (words.rfind(std::string(group) + " ", 0) != 0) continue;
            EXPECT_TRUE(Contains(help.out, "nvkeep " + words + " ")) << words << " in\n" << help.out;
        }
        EXPECT_TRUE(Contains(help.out, std::string("nvkeep ") + group + " COMMAND --help")) << help.out;
        EXPECT_EQ(Tool(phone, {"help", group}).out, help.out) << "help " << group;
    }
}

}  // namespace
