// SPDX-License-Identifier: MIT
// The nvkeep tool end to end: the real tool and library on a simulated
// phone, checked by output, exit status, parsed JSON, and by what the
// phone's files and flash hold afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_support.h"
#include "device.h"
#include "flash_image.h"
#include "nvkeep.h"

namespace {

using clitest::kNvdataPath;
using clitest::PhoneDescription;
using clitest::ToolPath;

// The tool's exit statuses as the cases below expect them. Status 1 means a library call failed,
// possibly with part of the work done or printed. Status 2 means a refusal before anything was
// changed, which covers bad arguments and also a caller who is not root or a phone in production
// mode.
constexpr int kOk = 0, kFailed = 1, kBadInput = 2;

// Callers pass just the words after the program name. The vector is taken by value, so putting the
// tool's path in front leaves the caller's copy as it was, and a loop can reuse its arguments. The
// options carry another user or environment when a case needs one.
nvsim::RunResult Tool(nvsim::Device &phone, std::vector<std::string> args, const nvsim::RunOptions &options = {}) {
    args.insert(args.begin(), ToolPath());
    return phone.run(args, options);
}

// The tool with standard input from a file on the phone.
nvsim::RunResult ToolWithInput(nvsim::Device &phone, const std::string &input, std::vector<std::string> args) {
    // Each call overwrites the same file, so the input of one run is gone once the next run with
    // input starts.
    phone.writeFile("/tmp/input", input);
    // After `sh -c SCRIPT` the next word becomes $0 and the rest become "$@", so the tool's path
    // and arguments reach it unsplit and unexpanded, even with blanks or quotes in them. Because
    // of exec the tool replaces the shell, and the status seen is the tool's own.
    args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" < /tmp/input", ToolPath()});
    return phone.run(args);
}

// Splits at newlines and drops them. A final newline adds no empty line, so "a\nb\n" and "a\nb"
// both give two lines, while an empty line in the middle is kept. The line counts checked below
// depend on this.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// An empty part is found in every text, so a table row with an empty expectation would check
// nothing.
bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Text for a failed assertion: status and both streams together, since the reason for a wrong
// status usually stands on stderr.
std::string Describe(const nvsim::RunResult &result) {
    return "status " + std::to_string(result.status) + "\nstdout:\n" + result.out + "stderr:\n" + result.err;
}

// What a command may have changed: the cache (as listed), the nvdata file
// and the whole flash.
struct PhoneState {
    // Output of `list`, which marks waiting values with [not committed], so a change that reached
    // just the cache shows up here too.
    std::string listing;
    // Empty when the file does not exist, so a missing file and an empty one compare equal.
    std::string nvdata;
    std::vector<uint8_t> flash;
    bool operator==(const PhoneState &other) const {
        return listing == other.listing && nvdata == other.nvdata && flash == other.flash;
    }
};

// The members of a braced initializer are evaluated from left to right, so the tool runs first and
// the file and flash are read after it. Whatever that run itself does to the phone is thus already
// in the snapshot. The status of `list` is not checked here.
PhoneState StateOf(nvsim::Device &phone) {
    return {Tool(phone, {"list"}).out, phone.exists(kNvdataPath) ? phone.readFile(kNvdataPath) : "", phone.flashContent()};
}

// GoogleTest builds a new fixture object for each case, so every TEST_F starts with a fresh
// standard phone and no case sees another's changes. Cases that need a different phone use plain
// TEST and build the device themselves, because the description has to be altered before the
// device is made.
class Cli : public ::testing::Test {
protected:
    // Only root can give the phone's files their owners; without root the
    // case is skipped (root.h) and a bare device stands in meanwhile.
    nvsim::Device phone{geteuid() == 0 ? PhoneDescription() : nvsim::DeviceDescription{}};
};

// ---- Bad input: a clear error, status 2, nothing changed ----

struct BadInputCase {
    const char *what;
    // The words after the tool's name; may be empty, as in the row with no command.
    std::vector<std::string> args;
    // Left empty, the tool runs without redirected input, so a row cannot express a command that
    // reads an empty input.
    std::string input;  // standard input, when the command reads it
    const char *error;  // part of the message on stderr
};

// Many rows sit just past a limit. Items end at 296, so 297 and 0x129 (the same number) are
// refused. The raw region has 114656 bytes: 114600 + 57 is one too many, 7 bytes from 114650 meet
// room for 6, and 4294967295 + 2 would wrap to 1 in 32 bits and look small. Values end at 27
// bytes, so 28 fails. Rows that put good pairs before a bad one, with --commit, prove that the
// whole command is checked before the first item is set.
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
    {"option the command does not take", {"commit", "--hex"}, "", "commit does not take the option --hex"},
    {"unknown option", {"get", "--frob", "ID_DPOT"}, "", "unknown option --frob"},
    {"option without its argument", {"set", "-s"}, "", "-s needs an argument"},
    {"json with another style", {"list", "--json=ugly"}, "", "--json takes only =pretty"},
    {"hex index beyond the items", {"get", "0x129"}, "", "item index 0x129 is out of range"},
    {"no command", {}, "", "no command given"},
    {"-n with two items", {"get", "-n", "ID_DPOT", "TEST_MODE"}, "", "-n takes exactly one item"},
};

// GoogleTest finds this overload through the argument's type and prints the row's title instead of
// a dump of the struct's bytes.
void PrintTo(const BadInputCase &row, std::ostream *out) { *out << row.what; }

// Has no phone of its own, unlike the Cli fixture; the test body creates one for each row.
class BadInput : public ::testing::TestWithParam<BadInputCase> {};

// Runs one row on a fresh phone and compares the phone before and after. The form of the message
// is checked as strictly as its content: the prefix, exactly two lines, the pointer to the help,
// and nothing on stdout.
TEST_P(BadInput, ClearErrorAndNothingChanges) {
    const BadInputCase &row = GetParam();
    nvsim::Device phone(PhoneDescription());
    PhoneState before = StateOf(phone);
    // Rows without input skip the shell and start the tool directly.
    nvsim::RunResult result = row.input.empty() ? Tool(phone, row.args) : ToolWithInput(phone, row.input, row.args);
    EXPECT_EQ(result.status, kBadInput) << Describe(result);
    // rfind with position 0 can match only at the very start, which makes it a prefix test. The
    // same idiom is used throughout these cases.
    EXPECT_EQ(result.err.rfind("nvkeep: ", 0), 0u) << Describe(result);
    EXPECT_TRUE(Contains(result.err, row.error)) << Describe(result);
    // One line, and where to read more: not the whole usage.
    std::vector<std::string> lines = Lines(result.err);
    // An ASSERT, since the checks that follow index lines[1].
    ASSERT_EQ(lines.size(), 2u) << Describe(result);
    EXPECT_EQ(lines[1].rfind("see nvkeep ", 0), 0u) << Describe(result);
    // "--help" has six characters, so this compares the end of the line whatever command name
    // stands before it.
    EXPECT_EQ(lines[1].substr(lines[1].size() - 6), "--help") << Describe(result);
    EXPECT_EQ(result.out, "") << "stdout stays clean for scripts";
    // Compared through EXPECT_TRUE, which keeps the two states, each with a whole flash in it, out
    // of the failure message.
    EXPECT_TRUE(StateOf(phone) == before) << "the phone changed";
}

// Turns a row's title into a test name. GoogleTest wants names of letters, digits and underscores
// that are unique within the suite, so "-n with two items" becomes "_n_with_two_items". Two titles
// that differ just in punctuation would collide.
std::string RowName(const ::testing::TestParamInfo<BadInputCase> &row) {
    std::string name = row.param.what;
    // The cast matters because isalnum is undefined for a negative char.
    std::replace_if(name.begin(), name.end(), [](char c) { return !isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

// Produces one test per row, named like
// CommandLines/BadInput.ClearErrorAndNothingChanges/unknown_name, so a single row can be run with
// a filter.
INSTANTIATE_TEST_SUITE_P(CommandLines, BadInput, ::testing::ValuesIn(kBadInputs), RowName);

// ---- Items ----

struct TierCase {
    const char *name;  // an item of each medium
    // The same item as the name, written as a number; the two must be kept in step.
    const char *index;
    // Must differ from what the standard phone holds at the start, or the check after the reboot
    // would pass without any write.
    const char *value;
};
// The standard phone starts with PASS, 0 and NK24W170042 for these three, so each value here is a
// real change.
const TierCase kTiers[] = {
    {"TEST_STATUS", "9", "FAIL"},             // nvdata file
    {"NVKEEP_POE_SELECTION", "113", "2"},     // settings blocks
    {"SN_UNIT", "203", "NK24W000000"},        // factory area
};

// Covers the full way of a value: set and committed by one run, then read by later runs after a
// reboot, both by name and by index.
TEST_F(Cli, SetCommitRebootGetInEveryMedium) {
    for (const TierCase &tier : kTiers) {
        nvsim::RunResult set = Tool(phone, {"set", tier.name, tier.value, "--commit"});
        EXPECT_EQ(set.status, kOk) << Describe(set);
        EXPECT_EQ(set.out, "");
    }
    // A reboot drops whatever was only in the cache, so the reads that follow prove that the
    // values reached their media.
    phone.reboot();
    for (const TierCase &tier : kTiers) {
        nvsim::RunResult byName = Tool(phone, {"get", tier.name});
        EXPECT_EQ(byName.out, std::string(tier.name) + "=" + tier.value + "\n") << Describe(byName);
        EXPECT_EQ(byName.status, kOk);
        // With -n the output is the bare value and a newline, without the name in front.
        nvsim::RunResult byIndex = Tool(phone, {"get", "-n", tier.index});
        EXPECT_EQ(byIndex.out, std::string(tier.value) + "\n") << Describe(byIndex);
    }
}

// The hex forms here are 0xcb = 12 * 16 + 11 = 203 (SN_UNIT), 0x71 = 113 (NVKEEP_POE_SELECTION)
// and 0x9. They are tried as arguments of get and set and inside a file of items, with small and
// capital x.
TEST_F(Cli, AnIndexMayBeHexWhereverAnIndexIs) {
    EXPECT_EQ(Tool(phone, {"get", "0xcb"}).out, "SN_UNIT=NK24W170042\n");
    EXPECT_EQ(Tool(phone, {"get", "--bare", "0XCB"}).out, "NK24W170042\n");
    // Set without --commit, which is why the next line expects the marker.
    ASSERT_EQ(Tool(phone, {"set", "0x71", "3"}).status, kOk);
    EXPECT_EQ(Tool(phone, {"get", "NVKEEP_POE_SELECTION"}).out, "NVKEEP_POE_SELECTION=3 [not committed]\n");
    phone.writeFile("/tmp/items", "0x9 FAIL\n");
    ASSERT_EQ(Tool(phone, {"set", "--script=/tmp/items"}).status, kOk);
    EXPECT_EQ(Tool(phone, {"get", "-n", "9"}).out, "FAIL\n");
    // Goes back to PASS, so that the second run has to change the item again and the attached form
    // -sFILE cannot pass on the result of the first.
    phone.writeFile("/tmp/items", "0x9 PASS\n");
    ASSERT_EQ(Tool(phone, {"set", "-s/tmp/items"}).status, kOk) << "-sFILE, as fw_setenv";
    EXPECT_EQ(Tool(phone, {"get", "-n", "9"}).out, "PASS\n");
}

// Uses one item of the settings blocks and one of the nvdata file, to show that both wait in the
// same way.
TEST_F(Cli, SetWithoutCommitStaysInTheCache) {
    ASSERT_EQ(Tool(phone, {"set", "NVKEEP_POE_SELECTION", "3", "TEST_MODE", "1"}).status, kOk);
    std::string listing = Tool(phone, {"list"}).out;
    // The index is right-aligned in three columns, hence the blank before 10 in the next check and
    // none before 113.
    EXPECT_TRUE(Contains(listing, "113 NVKEEP_POE_SELECTION=3 [not committed]\n")) << listing;
    EXPECT_TRUE(Contains(listing, " 10 TEST_MODE=1 [not committed]\n")) << listing;
    phone.reboot();
    // After the reboot both items are back at their stored 0 and carry no marker.
    EXPECT_EQ(Tool(phone, {"get", "NVKEEP_POE_SELECTION", "TEST_MODE"}).out, "NVKEEP_POE_SELECTION=0\nTEST_MODE=0\n");
}

// The value is set by one run and committed by another, so it has to survive in the cache between
// two processes.
TEST_F(Cli, CommitWritesWhatWaits) {
    ASSERT_EQ(Tool(phone, {"set", "TEST_MODE", "1"}).status, kOk);
    nvsim::RunResult commit = Tool(phone, {"commit"});
    EXPECT_EQ(commit.status, kOk) << Describe(commit);
    // The file is compared as a whole with one in which item 10 alone differs, so a change to any
    // other record would fail too.
    EXPECT_EQ(phone.readFile(kNvdataPath), clitest::NvdataFile({{10, "1"}}));
}

// A failed commit names the medium and what to do, with the library's
// messages on stderr; the other media are written.
TEST_F(Cli, AFailedCommitNamesItsMedium) {
    // A second copy of the standard layout, used just to compute the offsets at which the phone's
    // flash is to fail.
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    // Partitions 4, 5 and 6 hold the copies of the settings blocks. The fault table is keyed by
    // erase block, so the byte offset is divided by the block size of 131072. Failing all three
    // leaves no copy that the commit could write instead.
    for (uint32_t partition : {4u, 5u, 6u}) phone.flash().faults[image.partitionOffset(partition) / 131072].eraseErrno = EIO;
    // One commit across two media: NVKEEP_POE_SELECTION belongs to the settings blocks, whose
    // erase fails, and TEST_MODE to the nvdata file, which still works.
    nvsim::RunResult result = Tool(phone, {"set", "NVKEEP_POE_SELECTION", "3", "TEST_MODE", "1", "--commit"});
    EXPECT_EQ(result.status, kFailed);
    EXPECT_TRUE(Contains(result.err, "nvkeep: commit failed: the settings blocks (items 100..162) could not be written"))
        << result.err;
    EXPECT_EQ(result.out, "") << "the library's messages stay out of the data";
    EXPECT_TRUE(Contains(result.err, "Flash_Partition_Write on partition 4 returns -4")) << result.err;
    // The message must blame the failed medium alone; naming the nvdata file too would send the
    // user after a fault that is not there.
    EXPECT_FALSE(Contains(result.err, "nvdata file")) << "the nvdata file was written: " << result.err;
    EXPECT_TRUE(Contains(result.err, "the medium keeps its old values and the new ones wait in the cache")) << result.err;
    EXPECT_TRUE(Contains(result.err, "reboot the phone and commit again")) << result.err;
    // The cache shows the split result: the settings item still waits, while the nvdata item is
    // committed and has lost its marker.
    EXPECT_EQ(Tool(phone, {"get", "NVKEEP_POE_SELECTION", "TEST_MODE"}).out,
              "NVKEEP_POE_SELECTION=3 [not committed]\nTEST_MODE=1\n");
}

TEST_F(Cli, ValuesThatStartWithADash) {
    // "-1 x" is not a number as a whole, so without the -- before it the word would have to be
    // taken as an option.
    EXPECT_EQ(Tool(phone, {"set", "--", "TESTER_IPADDR", "-1 x"}).status, kOk);
    EXPECT_EQ(Tool(phone, {"get", "-n", "TESTER_IPADDR"}).out, "-1 x\n");
    EXPECT_EQ(Tool(phone, {"set", "NM_HF_M1", "-15"}).status, kOk) << "a negative number needs no --";
    EXPECT_EQ(Tool(phone, {"get", "NM_HF_M1"}).out, "NM_HF_M1=-15 [not committed]\n");
    // A dash followed by a letter is read as an option even where a value is due, so the command
    // is refused and not stored as text.
    nvsim::RunResult option = Tool(phone, {"set", "NM_HF_M1", "-q"});
    EXPECT_EQ(option.status, kBadInput);
    EXPECT_TRUE(Contains(option.err, "unknown option -q")) << option.err;
    // Short forms, clustered, and options after the words.
    EXPECT_EQ(Tool(phone, {"set", "NM_HF_M1", "-16", "-cj"}).status, kOk);
    // -n may follow the item's name, and it leaves out the [not committed] marker along with the
    // name.
    EXPECT_EQ(Tool(phone, {"get", "NM_HF_M1", "-n"}).out, "-16\n");
}

TEST_F(Cli, ListShowsEveryNamedItem) {
    nvsim::RunResult result = Tool(phone, {"list"});
    EXPECT_EQ(result.status, kOk);
    std::vector<std::string> lines = Lines(result.out);
    // Counts names and not indexes: an index without a name has no line, and one with two names
    // has two. A change to the item table changes this number, here and in the message about
    // unreadable names in the next case.
    EXPECT_EQ(lines.size(), 190u);
    // An index with two names appears under both.
    EXPECT_TRUE(Contains(result.out, " 14 TEST_REQUEST=0\n 14 MUTE_ENABLED=0\n")) << result.out;
    EXPECT_TRUE(Contains(result.out, "207 MODEL_NUM=NK-7300\n")) << result.out;
    EXPECT_TRUE(Contains(result.out, "100 NVKEEP_ACTIVEPAIR=0\n")) << result.out;
}

// Damages one record, then a second, and checks that the tool still delivers everything else,
// marks what it could not read, and keeps messages and data on separate streams.
TEST(CliDamaged, UnreadableItemsAreShownAsSuch) {
    nvsim::DeviceDescription description = PhoneDescription();
    std::string nvdata = clitest::NvdataFile();
    // Records in the nvdata file are 32 bytes long, so item 5 starts at byte 5 * 32 = 160.
    // Flipping one bit there alters the text and leaves the stored checksum as it was.
    nvdata[5 * 32] ^= 1;  // item 5's text no longer matches its checksum
    // Replaces the file's content and mode in the description, before the device exists, so the
    // damage is there from the first load.
    description.files[kNvdataPath] = {nvdata, 0640};
    nvsim::Device phone(description);

    nvsim::RunResult list = Tool(phone, {"list"});
    EXPECT_EQ(list.status, kFailed) << "not everything asked could be read";
    // The unreadable item keeps its place in the list, with the marker where "=value" would stand.
    EXPECT_TRUE(Contains(list.out, "  5 NM_N25_50 [unreadable]\n")) << list.out;
    EXPECT_TRUE(Contains(list.err, "1 of 190 names could not be read")) << list.err;
    // The status must not depend on the output form.
    EXPECT_EQ(Tool(phone, {"list", "--json"}).status, kFailed);
    EXPECT_TRUE(Contains(list.err, "Checksum mismatch")) << "the library's messages go to stderr";
    EXPECT_FALSE(Contains(list.out, "libnvkeep")) << "stdout holds the data only";

    nvdata[7 * 32] ^= 1;  // a second damaged item: each call's messages stand alone
    phone.writeFile(kNvdataPath, nvdata, 0640);
    // Needed for the new damage to be noticed: until then the cache still holds what was loaded
    // from the earlier file.
    phone.reboot();
    list = Tool(phone, {"list"});
    EXPECT_TRUE(Contains(list.out, "  7 NM_R5 [unreadable]\n")) << list.out;
    // A stray NUL would be invisible in a terminal, so it is searched for in the captured bytes.
    EXPECT_EQ(list.out.find('\0'), std::string::npos) << "no stray bytes between the messages";
    nvsim::RunResult json = Tool(phone, {"list", "--json"});
    EXPECT_TRUE(nlohmann::json::accept(json.out)) << json.out;
    // In a JSON document a stray NUL would appear as this escape and still parse, so accept()
    // alone would not catch it.
    EXPECT_FALSE(Contains(json.out, "\\u0000")) << json.out;

    // The damaged item comes first on purpose: the tool has to go on to the next one and still end
    // with status 1.
    nvsim::RunResult get = Tool(phone, {"get", "NM_N25_50", "ID_DPOT"});
    EXPECT_EQ(get.status, kFailed);
    EXPECT_TRUE(Contains(get.out, "ID_DPOT=64\n")) << "the readable item is still printed";
    EXPECT_TRUE(Contains(get.err, "reading NM_N25_50 (index 5) failed: the stored record is damaged or was never written"))
        << get.err;
}

// A backup of a phone with unreadable items restores every other item:
// stdout holds the items only, and set -s names the skipped ones.
TEST(CliDamaged, ABackupWithUnreadableItemsRestores) {
    // Same damage as in the case above, to item 5 of the nvdata file.
    nvsim::DeviceDescription description = PhoneDescription();
    std::string nvdata = clitest::NvdataFile();
    nvdata[5 * 32] ^= 1;
    description.files[kNvdataPath] = {nvdata, 0640};
    nvsim::Device phone(description);
    nvsim::RunResult list = Tool(phone, {"list"});
    ASSERT_EQ(list.status, kFailed);
    // The listing is used as a backup although its run ended with status 1; nothing but the one
    // unreadable item is lost from it.
    phone.writeFile("/tmp/backup.txt", list.out);  // nvkeep list > /tmp/backup.txt
    // Moves one item of the nvdata file and one of the settings blocks away from the backup, so
    // the restore has something to bring back in both.
    ASSERT_EQ(Tool(phone, {"set", "TEST_STATUS", "FAIL", "NVKEEP_POE_SELECTION", "3", "--commit"}).status, kOk);

    nvsim::RunResult restore = Tool(phone, {"set", "-s", "/tmp/backup.txt", "--commit"});
    EXPECT_EQ(restore.status, kOk) << Describe(restore);
    EXPECT_TRUE(Contains(restore.err, "nvkeep: /tmp/backup.txt line 6: NM_N25_50 was unreadable when listed: skipped\n"))
        << Describe(restore);
    // Neither value carries the marker, so the restored values were committed as well.
    EXPECT_EQ(Tool(phone, {"get", "TEST_STATUS", "NVKEEP_POE_SELECTION"}).out, "TEST_STATUS=PASS\nNVKEEP_POE_SELECTION=0\n");
}

// Runs the commands that write as an ordinary user, and checks the refusal and the untouched
// phone.
TEST(CliPermissions, NotRootChangesNothing) {
    nvsim::Device phone(PhoneDescription());
    PhoneState before = StateOf(phone);
    nvsim::RunOptions user;
    // The user is unprivileged but in the group craft, as the library's cache depends on that
    // group. This makes the missing root rights the one reason for the refusal, and lets the read
    // further down succeed.
    user.uid = phone.unprivilegedUid();
    user.gid = phone.craftGid();
    // The first list spells out its type, from which the loop deduces the type of the others. Each
    // entry takes a different way to write: items, binary values, and the flag for the file
    // system.
    for (std::vector<std::string> args : {std::vector<std::string>{"set", "ID_DPOT", "1", "--commit"},
                                          {"buffer", "write", "137", "00"},
                                          {"clear-kelmofs"}}) {
        nvsim::RunResult result = Tool(phone, args, user);
        EXPECT_EQ(result.status, kBadInput) << "a refusal that changed nothing: " << Describe(result);
        // Compared in full, so any additional message, such as one from the library, would fail
        // the case.
        EXPECT_EQ(result.err, "nvkeep: not root: writing items needs the effective user root; nothing was changed\n")
            << Describe(result);
    }
    EXPECT_EQ(Tool(phone, {"get", "ID_DPOT"}, user).out, "ID_DPOT=64\n") << "reading needs no root";
    EXPECT_TRUE(StateOf(phone) == before);
}

// Checks that one forbidden item stops the whole command, while items outside the factory area
// remain writable in the same mode.
TEST(CliPermissions, ProductionModeRefusesFactoryItems) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    // Item 292 decides about production mode; "1" in the flash closes the factory area.
    image.setFactoryItem(292, "1");
    nvsim::Device phone(PhoneDescription(image));
    PhoneState before = StateOf(phone);
    // TEST_MODE on its own would be allowed, and it stands first. The command must still be
    // refused as a whole and must not leave TEST_MODE set in the cache, which the comparison of
    // states below would show.
    nvsim::RunResult result = Tool(phone, {"set", "TEST_MODE", "1", "SN_UNIT", "X", "--commit"});
    EXPECT_EQ(result.status, kBadInput) << Describe(result);
    EXPECT_EQ(result.err, "nvkeep: production mode: the factory items (200..296) can no longer be changed; nothing was changed\n");
    EXPECT_TRUE(StateOf(phone) == before);
    // Items of the other media still change.
    EXPECT_EQ(Tool(phone, {"set", "TEST_MODE", "1", "--commit"}).status, kOk);
}

// A missing group must lead to an error that names the cause, once for the load and once for the
// item that could not be read.
TEST(CliPermissions, NoCacheIsNamed) {
    nvsim::DeviceDescription description = PhoneDescription();
    // Without the group craft on the phone the library cannot open its cache, and every read of an
    // item depends on that.
    description.craftGroup = false;
    nvsim::Device phone(description);
    nvsim::RunResult result = Tool(phone, {"get", "ID_DPOT"});
    EXPECT_EQ(result.status, kFailed);
    EXPECT_TRUE(Contains(result.err, "nvkeep: the group craft does not exist: the library cannot open its item cache"))
        << "the load's failure in the tool's words: " << result.err;
    EXPECT_TRUE(Contains(result.err, "reading ID_DPOT (index 0) failed: no cache: the group craft does not exist")) << result.err;
    EXPECT_TRUE(Contains(result.err, "No cache")) << "the library's own message, on stderr";
    EXPECT_EQ(result.out, "");
}

// The two commands differ in how they clear: one removes the nvdata file, the other leaves a
// request in an item.
TEST_F(Cli, ClearNvdataAndKelmoFs) {
    EXPECT_EQ(Tool(phone, {"clear-nvdata"}).status, kOk);
    EXPECT_FALSE(phone.exists(kNvdataPath));
    EXPECT_EQ(Tool(phone, {"clear-kelmofs"}).status, kOk);
    phone.reboot();
    // The request is still there after a reboot, so clear-kelmofs commits it without a separate
    // commit.
    EXPECT_EQ(Tool(phone, {"get", "NVKEEP_REBUILD_KELMOFS"}).out, "NVKEEP_REBUILD_KELMOFS=1\n");
}

// ---- Raw region and binary values ----

TEST_F(Cli, RawWriteThenReadAsBytesAndHex) {
    // The length is given because the text starts with a NUL byte, at which a plain literal would
    // end: four binary bytes and the six of "hello\n" make 10.
    std::string bytes("\x00\x01\xfe\xffhello\n", 10);
    nvsim::RunResult write = ToolWithInput(phone, bytes, {"raw", "write", "1000"});
    EXPECT_EQ(write.status, kOk) << Describe(write);
    // No commit comes before this reboot, so raw write has to reach the flash by itself.
    phone.reboot();
    EXPECT_EQ(Tool(phone, {"raw", "read", "1000", "10"}).out, bytes);
    // 0x3e8 is 1000, the offset written above; the four bytes come back as eight hex digits.
    EXPECT_EQ(Tool(phone, {"raw", "read", "0x3e8", "4", "--hex"}).out, "0001feff\n");
    // Blanks and newlines between hex digits are allowed. The three bytes fill offsets 114653 to
    // 114655, the last ones of the region.
    ASSERT_EQ(ToolWithInput(phone, "ab cd\nef\n", {"raw", "write", "114653", "--hex"}).status, kOk);
    EXPECT_EQ(Tool(phone, {"raw", "read", "114653", "3", "--hex"}).out, "abcdef\n");
    EXPECT_EQ(Tool(phone, {"raw", "read", "114656", "0", "--hex"}).out, "\n") << "an empty range at the end is valid";
}

TEST(CliRaw, NoIntactCopyFails) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    // Spoils the raw region in each of the three settings copies, since the expected error says
    // that not one copy holds an intact region.
    for (uint32_t partition = 4; partition <= 6; ++partition) image.setRawRegion(partition, {1, 2, 3}, false);
    nvsim::Device phone(PhoneDescription(image));
    nvsim::RunResult result = Tool(phone, {"raw", "read", "0", "4"});
    EXPECT_EQ(result.status, kFailed);
    EXPECT_EQ(result.out, "") << "no bytes when none could be read";
    EXPECT_TRUE(Contains(result.err, "no settings block copy holds an intact raw region")) << result.err;
}

// Writes a binary metadata record across the items from 115 on and shows that the version query
// then reports it, so these items are where that version comes from.
TEST_F(Cli, BufferWriteChangesTheRootFileSystemVersion) {
    nvsim::ImageDescription rfs;
    rfs.version = "rfs-9.9.9";
    // The record is 140 bytes long and starts with its own length: 140 is 0x8c, which is why
    // reading four bytes at item 115 gives 8c000000 in the JSON cases. It is longer than one
    // item's text, so the write has to spread over several items.
    std::vector<uint8_t> record = nvsim::FlashImage::MetadataRecord(rfs, 1);
    std::string hex;
    for (uint8_t byte : record) {
        const char digits[] = "0123456789abcdef";
        // The high half of the byte comes first, so 0x8c becomes "8c".
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    nvsim::RunResult write = Tool(phone, {"buffer", "write", "115", hex});
    EXPECT_EQ(write.status, kOk) << Describe(write);
    // The length argument counts bytes, while the output has two digits for each of them.
    EXPECT_EQ(Tool(phone, {"buffer", "read", "115", std::to_string(record.size())}).out, hex + "\n");
    EXPECT_TRUE(Contains(Tool(phone, {"versions"}).out, "3 active-rootfs=rfs-9.9.9\n"));
}

// ---- Flash and software ----

TEST(CliFlash, PartitionsTellWhichImagesVerify) {
    // Starts from the standard flash and replaces one image copy, so the other rows of the table
    // stay at their normal values.
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    nvsim::ImageDescription broken;
    broken.version = "boot-1.0.3";
    broken.data.assign(4096, 0x5a);
    // The image is well formed apart from the digest in its record, so only the verification can
    // tell that it is broken.
    broken.fault = nvsim::ImageFault::WrongDigest;
    image.writeSingleImage(2, broken);
    nvsim::Device phone(PhoneDescription(image));

    nvsim::RunResult result = Tool(phone, {"partitions"});
    // An image that does not verify is an answer of this query and not a failure of it, so the
    // status stays 0.
    EXPECT_EQ(result.status, kOk) << Describe(result);
    std::vector<std::string> lines = Lines(result.out);
    // Finds a row by its first characters. If there is none it returns a visible placeholder, so
    // the comparison fails with readable text and nothing is indexed out of range.
    auto line = [&lines](const std::string &start) {
        for (const std::string &l : lines)
            if (l.rfind(start, 0) == 0) return l;
        return std::string("<none>");
    };
    // Partition 1 is a single erase block: its offset 0x00020000 is 131072, one block after the
    // start of the flash.
    EXPECT_EQ(line("  1  "), "  1  0x00020000  131072          1  image copy 1        yes");
    EXPECT_TRUE(Contains(line("  2  "), "image copy 2        no")) << result.out;
    // A pair image has 2097152 bytes, which is 16 blocks of 131072.
    EXPECT_TRUE(Contains(line("  7  "), "2097152        16  pair image 0        yes")) << result.out;
    // Row 9 just marks where the pair images end; it has no image, so the last column shows a dash
    // and neither yes nor no.
    EXPECT_TRUE(Contains(line("  9  "), "end of pair images  -")) << result.out;
    EXPECT_TRUE(Contains(result.err, "Flash_Partition_Read on partition 2 returns -1")) << "the library's own line";
}

// Compares the versions before and after the flag is set, on the same phone and without a reboot
// between them.
TEST_F(Cli, VersionsFollowTheSwappingFlag) {
    nvsim::RunResult before = Tool(phone, {"versions"});
    EXPECT_EQ(before.status, kOk) << Describe(before);
    EXPECT_EQ(before.out,
              "0 single-image=boot-1.0.3\n1 active-pair-image=app-2.4.1\n2 inactive-pair-image=app-2.3.9\n"
              "3 active-rootfs=rfs-2.4.1\n4 inactive-rootfs=rfs-2.3.9\n5 application-data=appdata-2.4.1\n"
              "active-pair=0\nswapping=0\n");
    // With --raw the version keeps a trailing "+" that the normal output leaves out.
    EXPECT_TRUE(Contains(Tool(phone, {"versions", "--raw"}).out, "3 active-rootfs=rfs-2.4.1+\n"));

    EXPECT_EQ(Tool(phone, {"swap-flag", "-n"}).out, "0\n");
    EXPECT_EQ(Tool(phone, {"swap-flag", "set"}).status, kOk);
    EXPECT_EQ(Tool(phone, {"swap-flag"}).out, "swapping=1\n");
    std::string after = Tool(phone, {"versions"}).out;
    // Setting the flag exchanges active and inactive: app-2.3.9 was the inactive pair image above
    // and is now the active one, and the active pair goes from 0 to 1.
    EXPECT_TRUE(Contains(after, "1 active-pair-image=app-2.3.9\n")) << after;
    EXPECT_TRUE(Contains(after, "active-pair=1\nswapping=1\n")) << after;
}

TEST_F(Cli, AppTypeOfBothRootFileSystems) {
    nvsim::RunResult both = Tool(phone, {"app-type"});
    EXPECT_EQ(both.out, "running=SIP\ninactive=H.323\n") << Describe(both);
    EXPECT_EQ(both.status, kOk);
    EXPECT_EQ(Tool(phone, {"app-type", "-n", "inactive"}).out, "H.323\n");
    // A word that is neither running nor inactive is bad input, not a failed read.
    EXPECT_EQ(Tool(phone, {"app-type", "sideways"}).status, kBadInput);
}

TEST(CliSoftware, MissingApplicationDataFailsTheQuery) {
    nvsim::DeviceDescription description = PhoneDescription();
    // Removes the file from which the version of application-data is read, before the phone is
    // created.
    description.files.erase("/KelmoDir/application-data/.metadata");
    nvsim::Device phone(description);
    nvsim::RunResult result = Tool(phone, {"versions"});
    EXPECT_EQ(result.status, kFailed);
    // The component keeps its line and its number, so a script can tell a failed component from a
    // missing one.
    EXPECT_TRUE(Contains(result.out, "5 application-data [unavailable]\n")) << result.out;
    EXPECT_TRUE(Contains(result.err, "reading the version of application-data failed")) << result.err;
}

// ---- JSON ----

struct JsonCase {
    // The command without --json, which the test adds itself.
    std::vector<std::string> args;
    // Matched as text, so the order of the keys and the compact spacing count as well. A harmless
    // reordering of the output would fail here.
    const char *mustHold;  // a part of the document
};
// One row for each kind of query, plus commit. All of them must end with status 0 on the standard
// phone. In the partitions row, 2097152 bytes / 131072 give the 16 blocks.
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

// Each output is checked twice: that it parses as one document, and that it holds the expected
// part.
TEST_F(Cli, EveryQueryGivesValidJson) {
    for (const JsonCase &row : kJsonQueries) {
        std::vector<std::string> args = row.args;
        // Added behind all other words, so this also shows that the option is accepted at the end
        // of a command.
        args.push_back("--json");
        nvsim::RunResult result = Tool(phone, args);
        EXPECT_EQ(result.status, kOk) << Describe(result);
        EXPECT_TRUE(nlohmann::json::accept(result.out)) << result.out;
        EXPECT_TRUE(Contains(result.out, row.mustHold)) << result.out;
    }
}

// Provokes messages from the library in three commands and requires them as part of the document,
// so that stdout remains valid JSON.
TEST(CliJson, LibraryMessagesGoInsideTheDocument) {
    nvsim::DeviceDescription description = PhoneDescription();
    std::string nvdata = clitest::NvdataFile();
    // Changes a byte in the text of item 0 (ID_DPOT), whose record begins at the start of the
    // file.
    nvdata[3] ^= 1;  // item 0 damaged
    description.files[kNvdataPath] = {nvdata, 0640};
    // This file exists but is empty, which gives the versions query something to complain about
    // too.
    description.files["/KelmoDir/application-data/.metadata"] = {"", 0644};
    nvsim::Device phone(description);
    // The option stands before the command in the first entry and after it in the others.
    for (std::vector<std::string> args : {std::vector<std::string>{"--json", "get", "ID_DPOT"}, {"list", "--json"}, {"versions", "--json"}}) {
        nvsim::RunResult result = Tool(phone, args);
        EXPECT_TRUE(nlohmann::json::accept(result.out)) << result.out;
        // The quote right after the bracket means that the list holds at least one message; an
        // empty list would read [].
        EXPECT_TRUE(Contains(result.out, "\"library_messages\":[\"")) << result.out;
    }
    nvsim::RunResult get = Tool(phone, {"get", "--json", "ID_DPOT"});
    EXPECT_EQ(get.status, kFailed);
    // A value that cannot be read is null, so it cannot be mistaken for the empty text "".
    EXPECT_TRUE(Contains(get.out, "\"readable\":false,\"value\":null")) << get.out;
    EXPECT_TRUE(Contains(get.out, "Checksum mismatch")) << get.out;
}

// swap-flag is used because it still gives its answer without the cache, so the load's messages
// are the only thing that could disturb the output. Each of the three forms has its own place for
// them: inside the document for JSON, and stderr for the bare and the normal text.
TEST(CliJson, MessagesWhileTheLibraryLoadsStayOutOfTheData) {
    nvsim::DeviceDescription description = PhoneDescription();
    description.craftGroup = false;  // the library cannot open its cache while it loads
    nvsim::Device phone(description);
    nvsim::RunResult json = Tool(phone, {"swap-flag", "--json"});
    EXPECT_TRUE(nlohmann::json::accept(json.out)) << json.out;
    EXPECT_TRUE(Contains(json.out, "Call to getgrnam for craft failed")) << json.out;
    nvsim::RunResult bare = Tool(phone, {"swap-flag", "-n"});
    // Exactly the value and a newline, so a script that captures it is not disturbed by the failed
    // load.
    EXPECT_EQ(bare.out, "0\n");
    EXPECT_TRUE(Contains(bare.err, "Call to getgrnam for craft failed")) << bare.err;
    nvsim::RunResult text = Tool(phone, {"swap-flag"});
    EXPECT_TRUE(Contains(text.err, "Call to getgrnam for craft failed")) << "text mode sends them to stderr";
    EXPECT_FALSE(Contains(text.out, "craft")) << text.out;
}

TEST_F(Cli, JsonPassesUtf8AndGivesTheBytesOfOtherValues) {
    // Valid UTF-8 as it is; only ", \ and control bytes escaped.
    ASSERT_EQ(Tool(phone, {"set", "TESTER_IPADDR", "a\"b\\c\td\x01 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9e\x7f"}).status, kOk);
    nvsim::RunResult valid = Tool(phone, {"get", "--json", "TESTER_IPADDR"});
    EXPECT_TRUE(Contains(valid.out, "\"value\":\"a\\\"b\\\\c\\td\\u0001 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9e\x7f\"")) << valid.out;
    nlohmann::json item = nlohmann::json::parse(valid.out)["items"][0];
    // Parsing must lead back to the very bytes that were set.
    EXPECT_EQ(item["value"], "a\"b\\c\td\x01 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9e\x7f");
    EXPECT_FALSE(item.contains("value_hex")) << "only a value that is not UTF-8 needs its bytes";

    // Bytes that are not UTF-8 (a lone lead or continuation byte, an overlong
    // form, a surrogate, beyond U+10FFFF, a cut sequence): U+FFFD for each,
    // and the exact bytes in value_hex.
    const std::string odd = "\xe9|\x80|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|\xe2\x82";
    ASSERT_EQ(Tool(phone, {"set", "TESTER_IPADDR", odd}).status, kOk);
    nvsim::RunResult other = Tool(phone, {"get", "--json", "TESTER_IPADDR"});
    // U+FFFD, the replacement character, encoded in UTF-8.
    const std::string fffd = "\xef\xbf\xbd";
    item = nlohmann::json::parse(other.out)["items"][0];  // strict: throws on a byte that is not UTF-8
    // One replacement for each bad byte, not for each bad sequence: 1, 1, 2, 3, 4 and 2 of them,
    // with the five separators left as they are.
    EXPECT_EQ(item["value"], fffd + "|" + fffd + "|" + fffd + fffd + "|" + fffd + fffd + fffd + "|" + fffd + fffd + fffd + fffd +
                                 "|" + fffd + fffd);
    // The original bytes as hex; the 7c between the groups is the separator "|".
    EXPECT_EQ(item["value_hex"], "e97c807cc0af7ceda0807cf49080807ce282");
}

// Every byte value 1..255, over several items: list --json is one document
// that a strict parser takes, with no lone surrogate, and value_hex gives
// each item's exact bytes.
TEST_F(Cli, ListJsonOfEveryByteValuePassesAStrictParser) {
    // Byte values 1 to 255 in order, cut into texts of the greatest length an item takes. With 27
    // bytes each, that makes nine full values and a tenth with the remaining 12.
    std::vector<std::string> values;
    // Starts at 1 because a NUL would end the text and could not be passed as an argument either.
    for (int byte = 1; byte < 256; ++byte) {
        // Opens a new value at the start and each time the last one is full, so back() on the next
        // line always has an element with room.
        if (values.empty() || values.back().size() == NVKEEP_ITEM_TEXT_MAX) values.emplace_back();
        values.back() += static_cast<char>(byte);
    }
    std::vector<std::string> args = {"set"};
    for (size_t i = 0; i < values.size(); ++i) {
        // Value i goes to item 15 + i; the check further down uses the same offset to find it
        // again.
        args.push_back(std::to_string(15 + i));  // Q750_MIC1_CALIB onwards: nvdata items
        args.push_back(values[i]);
    }
    ASSERT_EQ(Tool(phone, args).status, kOk);
    nvsim::RunResult list = Tool(phone, {"list", "--json"});
    EXPECT_EQ(list.status, kOk) << list.err;
    // Surrogates run from U+D800 to U+DFFF, so these eight prefixes cover all of them.
    EXPECT_FALSE(Contains(list.out, "\\ud8") || Contains(list.out, "\\ud9") || Contains(list.out, "\\uda") ||
                 Contains(list.out, "\\udb") || Contains(list.out, "\\udc") || Contains(list.out, "\\udd") ||
                 Contains(list.out, "\\ude") || Contains(list.out, "\\udf"))
        << "no lone surrogate";
    // Throws on invalid JSON or bytes that are not UTF-8, which would fail the case.
    nlohmann::json doc = nlohmann::json::parse(list.out);
    size_t checked = 0;
    for (const nlohmann::json &entry : doc["items"]) {
        const uint32_t index = entry["index"];
        // Skips the items that were not set here, which keeps the subtraction below within the
        // range of values.
        if (index < 15 || index >= 15 + values.size()) continue;
        const std::string &bytes = values[index - 15];
        std::string hex;
        // Two digits for each byte, high half first. The unsigned type keeps bytes from 0x80 up
        // from giving a negative index.
        for (unsigned char c : bytes) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
        // The exact bytes are given separately just for a value that is not valid UTF-8; for the
        // others the value itself has to match.
        if (entry.contains("value_hex")) {
            EXPECT_EQ(entry["value_hex"], hex) << index;
        } else {
            EXPECT_EQ(entry["value"], bytes) << index;
        }
        ++checked;
    }
    // Makes sure that each value was found in the list; without this an absent item would go
    // unnoticed.
    EXPECT_EQ(checked, values.size());
}

// ---- Help ----

TEST_F(Cli, HelpForEveryCommand) {
    // The commands come from the tool's own table, so a new command is covered without a change
    // here. Each row has columns separated by tabs, with the command's words first.
    std::vector<std::string> commands = Lines(Tool(phone, {"--list-commands"}).out);
    // Without a lower bound an empty table would let the loop pass without checking anything.
    ASSERT_GE(commands.size(), 17u);
    for (const std::string &row : commands) {
        std::string words = row.substr(0, row.find('\t'));
        std::vector<std::string> args;
        // A command may have two words, such as "raw read", and they have to reach the tool as
        // separate arguments.
        std::istringstream split(words);
        for (std::string word; split >> word;) args.push_back(word);
        args.push_back("--help");
        nvsim::RunResult result = Tool(phone, args);
        EXPECT_EQ(result.status, kOk) << words;
        // The blank after the words prevents a match with a longer command name.
        EXPECT_EQ(result.out.rfind("usage: nvkeep " + words + " ", 0), 0u) << result.out;
        args.pop_back();
        args.insert(args.begin(), "help");
        // "help raw read" has to print the same text as "raw read --help", so the trailing option
        // is exchanged for a leading word.
        EXPECT_EQ(Tool(phone, args).out, result.out) << "help " << words;
    }
    nvsim::RunResult general = Tool(phone, {"--help"});
    EXPECT_EQ(general.status, kOk);
    EXPECT_EQ(general.out.rfind("usage: nvkeep [OPTIONS] COMMAND [ARGUMENTS...]\n", 0), 0u) << general.out;
    EXPECT_TRUE(Contains(general.out, "Exit status: 0 all done; 1 a library call failed")) << general.out;
    for (const std::string &row : commands)
        EXPECT_TRUE(Contains(general.out, "\n  " + row.substr(0, row.find('\t')) + " ")) << row << " in the general help";
    nvsim::RunResult version = Tool(phone, {"--version"});
    EXPECT_EQ(version.status, kOk);
    // The numbers come from the library's header, so the tool and the header cannot drift apart in
    // their version.
    EXPECT_EQ(version.out, "nvkeep " + std::to_string(NVKEEP_VERSION_MAJOR) + "." + std::to_string(NVKEEP_VERSION_MINOR) +
                               "." + std::to_string(NVKEEP_VERSION_PATCH) + "\n");
}

// The library loads with the tool, as with every program; help, version
// and usage errors pass over what its load said.
TEST(CliHelp, HelpAndVersionSayNothingOfTheCache) {
    nvsim::DeviceDescription description = PhoneDescription();
    description.craftGroup = false;  // the library's load reports the missing group
    nvsim::Device phone(description);
    // Besides help and version, this includes an unknown command, whose error must not be mixed
    // with messages about the cache either.
    for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"--version"}, {"get", "--help"},
                                          {"help", "set"}, {"-V", "--json"}, {"frobnicate"}, {"--list-commands"}}) {
        nvsim::RunResult result = Tool(phone, args);
        // Both streams are joined, since the message would be wrong on either of them.
        EXPECT_FALSE(Contains(result.out + result.err, "libnvkeep")) << Describe(result);
        EXPECT_FALSE(Contains(result.out + result.err, "craft")) << Describe(result);
    }
}

// The man page's and the completion's commands are the tool's table.
std::set<std::string> TableCommands(nvsim::Device &phone, std::map<std::string, std::string> *options = nullptr) {
    std::set<std::string> commands;
    for (const std::string &row : Lines(Tool(phone, {"--list-commands"}).out)) {
        std::vector<std::string> columns;
        // getline yields no column for an empty field at the very end: a row with words, options
        // and an empty last field gives two columns, not three. That is why two are enough for the
        // check below, while an empty field in the middle still counts.
        std::istringstream split(row);
        for (std::string column; std::getline(split, column, '\t');) columns.push_back(column);
        EXPECT_GE(columns.size(), 2u) << row;  // words, options, arguments (may be empty)
        commands.insert(columns[0]);
        // The option column is handed out only to a caller that passes a map, keyed by the
        // command's words.
        if (options && columns.size() >= 2) (*options)[columns[0]] = columns[1];
    }
    return commands;
}

// Reads a file of the source tree on the host and not on the simulated phone. A wrong path fails
// the calling test through the EXPECT, and the result is then empty.
std::string SourceFile(const std::string &path) {
    std::ifstream in(std::string(NVKEEP_SOURCE_DIR) + "/" + path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Compares two sets for equality, so the case fails for a command without a paragraph and also for
// a paragraph about a command that the tool does not have.
TEST(CliHelp, ManPageListsTheTablesCommands) {
    nvsim::Device phone(PhoneDescription());
    // Each command is a tagged paragraph of COMMANDS: ".TP", then a font
    // request whose first argument is the command's words.
    std::set<std::string> documented;
    std::vector<std::string> lines = Lines(SourceFile("doc/nvkeep.1"));
    bool inCommands = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Every section heading sets the state anew, so just the lines between ".SH COMMANDS" and
        // the next heading are considered.
        if (lines[i].rfind(".SH", 0) == 0) inCommands = lines[i] == ".SH COMMANDS";
        // The last condition protects the access to lines[i + 1] when .TP is the last line.
        if (!inCommands || lines[i] != ".TP" || i + 1 == lines.size()) continue;
        // Drops the font request, which is everything up to the first blank.
        std::string tag = lines[i + 1].substr(lines[i + 1].find(' ') + 1);
        // Several words have to be quoted in the page: "raw read" in quotes gives raw read, while
        // an unquoted tag ends at its first blank.
        std::string words = tag[0] == '"' ? tag.substr(1, tag.find('"', 1) - 1) : tag.substr(0, tag.find(' '));
        // The page writes a hyphen as \-. Removing the backslash turns clear\-nvdata into
        // clear-nvdata, as the tool's table has it.
        for (size_t at; (at = words.find("\\-")) != std::string::npos;) words.erase(at, 1);
        documented.insert(words);
    }
    EXPECT_EQ(documented, TableCommands(phone));
}

// Runs the completion script in a real bash on the phone and compares its offers with the tool's
// table, so an option added to the tool but not offered fails here.
TEST(CliHelp, CompletionOffersTheTablesCommandsAndOptions) {
    nvsim::Device phone(PhoneDescription());
    std::map<std::string, std::string> options;
    std::set<std::string> commands = TableCommands(phone, &options);
    phone.writeFile("/tmp/completion", SourceFile("doc/nvkeep.bash-completion"));
    // bash-completion's helpers, reduced to what the completion uses.
    auto complete = [&](const std::string &line) {
        // Defines the helpers as small functions first, then loads the completion and calls it as
        // bash would. The last word of the line is the one being completed, so '' at the end
        // stands for a word not yet begun. File names are replaced by the fixed word FILES. If
        // nothing is offered, printf still prints one empty line, and the result is a set with an
        // empty string in it.
        std::string script =
            "_init_completion() { words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD; cur=${words[cword]}; "
            "prev=${words[cword-1]}; }; _filedir() { COMPREPLY=(FILES); }; complete() { :; }; "
            ". /tmp/completion; COMP_WORDS=(" + line + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _nvkeep; "
            "printf '%s\\n' \"${COMPREPLY[@]}\" | sort -u";
        nvsim::RunOptions path;
        // Puts the tool's directory in front, so that the completion can find nvkeep by name.
        path.env = {"PATH=" + clitest::BinDir() + ":/usr/bin:/bin"};
        nvsim::RunResult result = phone.run({"/bin/bash", "-c", script}, path);
        EXPECT_EQ(result.status, kOk) << Describe(result);
        std::vector<std::string> lines = Lines(result.out);
        return std::set<std::string>(lines.begin(), lines.end());
    };
    std::set<std::string> first;
    // A command of two words is offered in steps: raw comes first, then read and write.
    for (const std::string &command : commands) first.insert(command.substr(0, command.find(' ')));
    std::set<std::string> offered = complete("nvkeep ''");
    for (const std::string &word : first) EXPECT_EQ(offered.count(word), 1u) << word;
    EXPECT_EQ(complete("nvkeep raw ''"), (std::set<std::string>{"read", "write"}));
    // After raw alone no command is chosen yet, so no option but --help makes sense.
    EXPECT_EQ(complete("nvkeep raw --"), (std::set<std::string>{"--help"}));
    for (const auto &row : options) {
        std::istringstream split(row.second);
        std::set<std::string> expected;
        // The table also lists short options; they are left out here because the completed word
        // starts with two dashes.
        for (std::string option; split >> option;)
            if (option.rfind("--", 0) == 0) expected.insert(option);
        EXPECT_EQ(complete("nvkeep " + row.first + " --"), expected) << row.first;
    }
    // Item names are completed as well, and this prefix fits a single name.
    std::set<std::string> names = complete("nvkeep get NVKEEP_ACTIVE");
    EXPECT_EQ(names, (std::set<std::string>{"NVKEEP_ACTIVEPAIR"}));
    EXPECT_EQ(complete("nvkeep partition read 7 ''"), (std::set<std::string>{"FILES"}));
    EXPECT_EQ(complete("nvkeep app-type ''"), (std::set<std::string>{"inactive", "running"}));
}

// ---- set -s: a file of items, checked whole, then one commit ----

TEST_F(Cli, SetFromAFileWritesEveryLineInOneCommit) {
    // Mixes the accepted forms in one file, over all three media: the nvdata file, the settings
    // blocks and the factory area. Comments and blank lines come first, so that the parser must
    // pass over them.
    const std::string script =
        "# calibration after repair\n"
        "\n"
        "  \t# an indented comment\n"
        "TEST_STATUS FA IL\n"             // NAME VALUE: the value is the rest of the line
        "   NVKEEP_POE_SELECTION=2\r\n"   // NAME=VALUE, leading blanks, a CRLF line end
        "SN_UNIT\tNK24W000000\n"
        "TESTER_IPADDR=\n"                // the empty text
        "NVKEEP_SERIALMODE 38400\n"       // the second name of item 106 (the first is P_R2)
        "21 3980,115\n";                  // by index
    phone.writeFile("/tmp/items", script);
    const PhoneState before = StateOf(phone);
    nvsim::RunResult dry = Tool(phone, {"set", "-s", "/tmp/items", "--dry-run"});
    EXPECT_EQ(dry.status, kOk) << Describe(dry);
    // One line per item, in the order of the file, with the old and the new value. Item 21 was
    // given by index and appears under its name, while item 106 keeps the name that the file used.
    EXPECT_EQ(dry.out, "TEST_STATUS: PASS -> FA IL\nNVKEEP_POE_SELECTION: 0 -> 2\nSN_UNIT: NK24W170042 -> NK24W000000\n"
                       "TESTER_IPADDR: 0 -> \nNVKEEP_SERIALMODE: 115200 -> 38400\nTSC_XVEC: 0 -> 3980,115\n"
                       "dry run: nothing was written (the items would be committed)\n");
    // The plan as data; entry 2 is the third item of the file, SN_UNIT.
    nlohmann::json planned = nlohmann::json::parse(Tool(phone, {"set", "-s", "/tmp/items", "--dry-run", "--json"}).out);
    EXPECT_EQ(planned["would_write"][2], (nlohmann::json{{"index", 203}, {"name", "SN_UNIT"}, {"old", "NK24W170042"},
                                                          {"new", "NK24W000000"}}));
    EXPECT_EQ(planned["written"], false);
    EXPECT_TRUE(StateOf(phone) == before) << "--dry-run writes nothing";

    // The runs above are cut out of the log, so the count of erases belongs to the next command
    // alone.
    phone.clearFlashLog();
    // The same text again, this time from standard input, which "-" stands for. There is no
    // --commit: set -s commits by itself, as the reads after the reboot show.
    nvsim::RunResult set = ToolWithInput(phone, script, {"set", "-s", "-"});
    EXPECT_EQ(set.status, kOk) << Describe(set);
    EXPECT_EQ(set.out, "");
    // One commit: the factory block and two settings copies, each erased once.
    std::vector<std::string> log = phone.flashLog();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string &line) { return line.rfind("erase", 0) == 0; }), 3)
        << ::testing::PrintToString(log);
    phone.reboot();
    nvsim::RunResult get = Tool(phone, {"get", "TEST_STATUS", "NVKEEP_POE_SELECTION", "SN_UNIT", "TESTER_IPADDR"});
    // The empty value is stored as the empty text and reads back as "TESTER_IPADDR=" with nothing
    // behind it.
    EXPECT_EQ(get.out, "TEST_STATUS=FA IL\nNVKEEP_POE_SELECTION=2\nSN_UNIT=NK24W000000\nTESTER_IPADDR=\n") << Describe(get);
}

// One good line and three different faults. All three have to be reported in a single run, so that
// the user can mend the file in one go, and the good line must not be applied.
TEST_F(Cli, SetFromAFileReportsEveryBadLineAndChangesNothing) {
    phone.writeFile("/tmp/items",
                    "TEST_STATUS FAIL\n"
                    "NO_SUCH_ITEM 1\n"
                    "SN_UNIT " + std::string(28, 'x') + "\n"
                    "TEST_MODE\n");
    PhoneState before = StateOf(phone);
    nvsim::RunResult result = Tool(phone, {"set", "-s", "/tmp/items"});
    EXPECT_EQ(result.status, kBadInput);
    // Compared in full, which fixes the order of the messages, the line numbers and the absence of
    // anything else.
    EXPECT_EQ(result.err,
              "nvkeep: /tmp/items line 2: unknown item name \"NO_SUCH_ITEM\"\n"
              "nvkeep: /tmp/items line 3: value too long for SN_UNIT (index 203): 28 bytes, at most 27\n"
              "nvkeep: /tmp/items line 4: no value for TEST_MODE (write TEST_MODE= for the empty text)\n"
              "nvkeep: nothing was changed\n"
              "see nvkeep set --help\n");
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(StateOf(phone) == before);
    // A file that cannot be read counts as bad input.
    EXPECT_EQ(Tool(phone, {"set", "-s", "/tmp/none"}).status, kBadInput);
    // Items come either from a file or from the command line; giving both is refused.
    EXPECT_EQ(Tool(phone, {"set", "-s", "/tmp/items", "TEST_MODE", "1"}).status, kBadInput);
}

// ---- Values as text for people and for shells ----

// Bytes that break naive quoting or line-oriented parsing.
const char kAwkwardValue[] = "a'b\"$HOME `x`\\\n=z\t\x01";

TEST_F(Cli, GetEscapesAsListDoes) {
    ASSERT_EQ(Tool(phone, {"set", "TESTER_IPADDR", kAwkwardValue}).status, kOk);
    // In the escaped form a backslash is doubled, and control bytes become \x with two hex digits:
    // newline \x0a, tab \x09, and \x01. Quotes, $ and backquotes stay as they are. So each item
    // remains on one line and can be read back without doubt.
    const std::string escaped = "a'b\"$HOME `x`\\\\\\x0a=z\\x09\\x01";
    EXPECT_EQ(Tool(phone, {"get", "TESTER_IPADDR"}).out, "TESTER_IPADDR=" + escaped + " [not committed]\n")
        << "the same marker as list";
    EXPECT_TRUE(Contains(Tool(phone, {"list"}).out, " 19 TESTER_IPADDR=" + escaped + " [not committed]\n"));
    // The bare form escapes nothing, so this value spreads over two lines of output.
    EXPECT_EQ(Tool(phone, {"get", "-n", "TESTER_IPADDR"}).out, std::string(kAwkwardValue) + "\n") << "-n is the bare value";
}

TEST_F(Cli, ShellOutputSurvivesSourcing) {
    ASSERT_EQ(Tool(phone, {"set", "TESTER_IPADDR", kAwkwardValue, "NVKEEP_POE_SELECTION", "a b"}).status, kOk);
    nvsim::RunResult get = Tool(phone, {"get", "--shell", "19", "NVKEEP_POE_SELECTION"});
    // Inside single quotes the shell leaves everything but the quote itself alone. A quote in the
    // value therefore closes the text, adds \' and opens it again: a'b becomes 'a'\''b'. Neither
    // item is committed, yet no marker appears, as it would not be part of an assignment.
    EXPECT_EQ(get.out, "TESTER_IPADDR='a'\\''b\"$HOME `x`\\\n=z\t\x01'\nNVKEEP_POE_SELECTION='a b'\n") << "an index prints under its name";
    // Sourced by the phone's shell, every variable holds the item's bytes.
    for (const char *command : {"get --shell TESTER_IPADDR NVKEEP_POE_SELECTION", "list --shell"}) {
        // The output goes into a file which the same shell then sources, and printf shows what the
        // variables hold. The steps are joined with &&, so a failing tool leaves the printed text
        // empty and the comparison fails.
        std::string script = ToolPath() + " " + command + " > /tmp/items.sh && . /tmp/items.sh && "
                             "printf '%s|%s' \"$TESTER_IPADDR\" \"$NVKEEP_POE_SELECTION\"";
        nvsim::RunResult sourced = phone.run({"/bin/sh", "-c", script});
        EXPECT_EQ(sourced.out, std::string(kAwkwardValue) + "|a b") << command << "\n" << Describe(sourced);
    }
    // Shell output needs the name for its assignment, so it cannot be combined with the bare
    // value.
    EXPECT_EQ(Tool(phone, {"get", "--shell", "-n", "ID_DPOT"}).status, kBadInput);
}

// Whatever get, list and list --shell write, set -s reads back to the same
// bytes: every byte but NUL, and the values that look like the forms' own
// marks. The values wait uncommitted, so that get and list mark them.
TEST_F(Cli, EveryOutputFormReadsBackToTheSameBytes) {
    std::vector<std::string> values;
    // Steps of 26 bytes stay within the 27 that an item holds: ten values, starting at 1, 27, 53
    // and so on, the last with the 21 bytes from 235 to 255.
    for (int byte = 1; byte <= 0xff; byte += 26) {
        std::string value;
        for (int b = byte; b < byte + 26 && b <= 0xff; ++b) value += static_cast<char>(b);
        values.push_back(value);
    }
    // Each of these imitates something that the formats or the parser use themselves, such as the
    // marker, an escape, surrounding quotes, a comment sign or blanks at the ends.
    for (const char *awkward : {"'quoted'", "x [not committed]", "a\\x41\\\\b", "\r", " both ends ", "#", "=", "\\"})
        values.push_back(awkward);
    std::vector<std::string> names;  // items 0..25: the nvdata file
    // Takes as many names from the listing as there are values. There are 18 of them, the ten byte
    // ranges and eight awkward texts.
    for (const std::string &line : Lines(Tool(phone, {"list"}).out)) {
        size_t start = line.find_first_not_of(' ');
        // Lines come in the order of the index, so the first item from 26 on ends the search.
        if (std::stoi(line.substr(start)) >= 26 || names.size() == values.size()) break;
        std::string name = line.substr(line.find(' ', start) + 1);
        name = name.substr(0, name.find('='));
        // MUTE_ENABLED is the second name of item 14. With both names in use one value would
        // overwrite the other.
        if (std::find(names.begin(), names.end(), name) == names.end() && name != "MUTE_ENABLED") names.push_back(name);
    }
    // The loops below use one index for both lists, so they must be equally long.
    ASSERT_EQ(names.size(), values.size());
    std::vector<std::string> getArgs{"get"};
    getArgs.insert(getArgs.end(), names.begin(), names.end());
    std::vector<std::string> blank{"set"};
    // A single dash is accepted as a value. It differs from all the values above, so a restore
    // that does nothing cannot pass.
    for (const std::string &name : names) blank.insert(blank.end(), {name, "-"});
    const std::vector<std::vector<std::string>> forms = {getArgs, {"list"}, {"list", "--shell"}};
    // Each form goes through the same round: set the values, write them out, overwrite them all
    // with the dash, read the output back, and compare item by item.
    for (const std::vector<std::string> &form : forms) {
        std::string title = form[0] + (form.size() > 1 && form[1] == "--shell" ? " --shell" : "");
        // "--" may stand anywhere before the words: the pairs follow it.
        std::vector<std::string> set{"set", "--"};
        for (size_t i = 0; i < names.size(); ++i) set.insert(set.end(), {names[i], values[i]});
        ASSERT_EQ(Tool(phone, set).status, kOk) << title;
        nvsim::RunResult written = Tool(phone, form);
        ASSERT_EQ(written.status, kOk) << Describe(written);
        phone.writeFile("/tmp/dump", written.out);
        ASSERT_EQ(Tool(phone, blank).status, kOk);
        nvsim::RunResult restored = Tool(phone, {"set", "-s", "/tmp/dump"});
        ASSERT_EQ(restored.status, kOk) << title << "\n" << Describe(restored);
        // Compared through the bare form, which shows the exact bytes without any escaping.
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(Tool(phone, {"get", "-n", names[i]}).out, values[i] + "\n") << title << ": " << names[i];
    }
}

// ---- JSON, parsed ----

nlohmann::json Parse(const nvsim::RunResult &result) {
    // With exceptions switched off, a text that does not parse gives a discarded value, so the
    // failure is reported together with the output that caused it.
    nlohmann::json doc = nlohmann::json::parse(result.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << result.out;
    return doc;
}

// Looks at types and not at text: numbers, booleans, arrays and null must come as such, not as
// strings.
TEST_F(Cli, JsonValuesHaveTheirTypes) {
    ASSERT_EQ(Tool(phone, {"set", "TEST_MODE", "1"}).status, kOk);
    nlohmann::json get = Parse(Tool(phone, {"--json", "get", "TEST_MODE", "NVKEEP_ACTIVEPAIR"}));
    EXPECT_EQ(get["ok"], true);
    // The whole object is compared, so an additional or missing key fails. "item" repeats the word
    // from the command line, while "name" and "index" tell which item it stands for.
    EXPECT_EQ(get["items"][0], (nlohmann::json{{"index", 10}, {"name", "TEST_MODE"}, {"readable", true}, {"value", "1"},
                                               {"committed", false}, {"item", "TEST_MODE"}}));
    EXPECT_EQ(get["items"][1]["committed"], true);
    EXPECT_TRUE(get["library_messages"].is_array());
    EXPECT_FALSE(get.contains("error"));

    nlohmann::json versions = Parse(Tool(phone, {"versions", "--json"}));
    EXPECT_EQ(versions["active_pair"], 0) << "a number";
    EXPECT_EQ(versions["swapping"], false);
    ASSERT_EQ(versions["components"].size(), 6u);
    EXPECT_EQ(versions["components"][3]["type"], 3);
    EXPECT_TRUE(versions["components"][3]["version"].is_string());

    nlohmann::json partitions = Parse(Tool(phone, {"partitions", "--json"}));
    // The list begins with partition 0, so the position in the array is the partition's number.
    EXPECT_EQ(partitions["partitions"][4]["offset"], nvsim::FlashImage::Standard().partitionOffset(4));
    EXPECT_EQ(partitions["partitions"][4]["verifies"], true);
    // Entry 9 is the end of the pair images and has nothing to verify; null keeps that apart from
    // false, an image that failed.
    EXPECT_TRUE(partitions["partitions"][9]["verifies"].is_null());

    // Pretty is the same document.
    nvsim::RunResult pretty = Tool(phone, {"versions", "--json=pretty"});
    EXPECT_TRUE(Contains(pretty.out, "{\n  \"components\": [\n    {\n      \"type\": 0,")) << pretty.out;
    // Compares parsed documents, so nothing but the white space may differ.
    EXPECT_EQ(Parse(pretty), versions);
}

// Covers the kinds of failure one after the other: a wrong name, missing rights, a bad file and a
// damaged record. In each the document must still parse and carry the reason.
TEST_F(Cli, JsonFailuresCarryAnErrorObject) {
    // A refusal: the tool's message and the status.
    nvsim::RunResult unknown = Tool(phone, {"get", "--json", "NOPE"});
    EXPECT_EQ(unknown.status, kBadInput);
    nlohmann::json doc = Parse(unknown);
    EXPECT_EQ(doc["ok"], false);
    // The same message as on stderr in text mode, but without the "nvkeep: " in front.
    EXPECT_EQ(doc["error"]["message"], "unknown item name \"NOPE\"");
    EXPECT_EQ(doc["error"]["status"], kBadInput);

    nvsim::RunOptions user;
    user.uid = phone.unprivilegedUid();
    user.gid = phone.craftGid();
    nvsim::RunResult notRoot = Tool(phone, {"set", "--json", "TEST_MODE", "1"}, user);
    EXPECT_EQ(notRoot.status, kBadInput);
    EXPECT_EQ(Parse(notRoot)["error"]["message"], "not root: writing items needs the effective user root; nothing was changed");

    // A file with two bad lines: the error is the first.
    phone.writeFile("/tmp/bad", "TEST_MODE 1\nNO_SUCH_ITEM 1\nSN_UNIT " + std::string(28, 'x') + "\n");
    nvsim::RunResult badFile = Tool(phone, {"set", "-s", "/tmp/bad", "--json"});
    EXPECT_EQ(badFile.status, kBadInput);
    EXPECT_EQ(Parse(badFile)["error"]["message"], "/tmp/bad line 2: unknown item name \"NO_SUCH_ITEM\"");

    // A failed call: also the library's messages of it.
    std::string nvdata = clitest::NvdataFile();
    nvdata[5 * 32] ^= 1;
    phone.writeFile(kNvdataPath, nvdata, 0640);
    // Makes the library load the damaged file; until then the cache would still answer with the
    // old value.
    phone.reboot();
    nvsim::RunResult damaged = Tool(phone, {"get", "--json", "NM_N25_50"});
    EXPECT_EQ(damaged.status, kFailed);
    nlohmann::json failed = Parse(damaged);
    // The JSON message ends with the library's return code, which a script can pass on.
    EXPECT_EQ(failed["error"]["message"], "reading NM_N25_50 (index 5) failed: the stored record is damaged or was never written (code -1)");
    // An ASSERT, since the next check reads the first element.
    ASSERT_FALSE(failed["error"]["library_messages"].empty());
    // Leaves out the first letter so that both "Checksum" and "checksum" match.
    EXPECT_TRUE(Contains(failed["error"]["library_messages"][0].get<std::string>(), "hecksum")) << failed.dump();
    EXPECT_EQ(failed["items"][0]["value"], nullptr);
    EXPECT_EQ(failed["items"][0]["readable"], false);
}

// ---- The cache that a boot failed to load ----

TEST(CliCache, ACacheThatWasNeverLoadedIsNamedAsSuch) {
    // No tool run may come before the one below: a first run as root would fill the cache, and the
    // state wanted here could not arise.
    nvsim::Device phone(PhoneDescription());
    // The first program after the boot is not root: the load cannot read
    // the nvdata file and the flash, and leaves the cache unfilled.
    nvsim::RunOptions user;
    user.uid = phone.unprivilegedUid();
    user.gid = phone.craftGid();
    // Any program will do, as the library is loaded with each one on the phone, so /bin/true is
    // enough to leave the cache unfilled.
    phone.run({"/bin/true"}, user);
    nvsim::RunResult first = Tool(phone, {"get", "ID_DPOT"}, user);
    // Now as root, and still without success: the load is not made up for later, which is why the
    // message advises a reboot.
    nvsim::RunResult get = Tool(phone, {"get", "NVKEEP_ACTIVEPAIR"});
    EXPECT_EQ(get.status, kFailed);
    EXPECT_TRUE(Contains(get.err, "the shared item cache was not loaded at this boot")) << Describe(first) << Describe(get);
    EXPECT_TRUE(Contains(get.err, "reboot the phone")) << get.err;
    // The stored records are fine, so blaming them would mislead the user.
    EXPECT_FALSE(Contains(get.err, "damaged")) << get.err;
}

// ---- Production mode: the tool's rule is the library's ----

struct ModeCase {
    const char *what;
    // Either the item's text or, when it is 32 bytes long, a complete record including its
    // checksum.
    std::string flashRecord;  // item 292 in the flash
    bool cacheOnly;           // 292 changed in the cache to the other state first
    // Whether factory items may still be changed.
    bool open;
};

TEST(CliPermissions, ProductionModeIsTheFlashCopysRule) {
    // A record whose text is still "0" but whose last byte is altered, so that its checksum no
    // longer fits.
    std::array<uint8_t, 32> torn = nvtest::RecordBytes("0");
    torn[31] ^= 1;
    // Taken together the rows give the rule: the factory area is open only if the record in the
    // flash is intact and its text begins with 0. The value "1", an empty text and a damaged
    // record all close it, and what waits in the cache does not count.
    const ModeCase cases[] = {
        {"0", "0", false, true},
        {"0 and more", "0 and more", false, true},
        {"1", "1", false, false},
        {"empty", "", false, false},
        {"wrong checksum", std::string(torn.begin(), torn.end()), false, false},
        {"0 in flash, 1 waiting in the cache", "0", true, true},
        {"1 in flash, 0 waiting in the cache", "1", true, false},
    };
    for (const ModeCase &row : cases) {
        nvsim::FlashImage image = nvsim::FlashImage::Standard();
        // An item's text has at most 27 bytes, so a length of 32 can only mean a whole record.
        if (row.flashRecord.size() == 32) {
            std::array<uint8_t, 32> record;
            std::copy(row.flashRecord.begin(), row.flashRecord.end(), record.begin());
            image.setFactoryRecord(292, record);
        } else {
            image.setFactoryItem(292, row.flashRecord);
        }
        nvsim::Device phone(PhoneDescription(image));
        if (row.cacheOnly) {
            // Tries to put the opposite state into the cache. In the open row this works and must
            // not close the area. In the closed row the tool refuses it already, because item 292
            // is itself a factory item.
            ASSERT_EQ(Tool(phone, {"set", "292", row.open ? "1" : "0"}).status, row.open ? kOk : kBadInput);
        }
        nvsim::RunResult result = Tool(phone, {"set", "SN_UNIT", "X", "--commit"});
        EXPECT_EQ(result.status, row.open ? kOk : kBadInput) << row.what << "\n" << Describe(result);
        // The library agrees: its own commit of a factory item.
        if (!row.open) {
            // Calls the library directly, past the tool's own check, to show that a commit of a
            // factory item is refused there for the same states.
            nvsim::RunResult library = phone.call({"write 203 Y", "commit"});
            EXPECT_TRUE(Contains(library.out, "Cannot modify factory settings in production mode.")) << row.what << library.out;
        }
    }
}

// ---- partition read / write, as nanddump and nandwrite ----

class CliPartition : public ::testing::Test {
protected:
    // The first bytes of a partition, taken straight from the simulated flash, so the result does
    // not depend on the tool under test.
    std::vector<uint8_t> PartitionBytes(uint32_t partition, size_t length) {
        std::vector<uint8_t> flash = phone.flashContent();
        uint32_t offset = image.partitionOffset(partition);
        return std::vector<uint8_t>(flash.begin() + offset, flash.begin() + offset + static_cast<long>(length));
    }
    std::vector<uint8_t> FileBytes(const std::string &path) {
        std::string text = phone.readFile(path);
        return std::vector<uint8_t>(text.begin(), text.end());
    }
    // Declared before the phone, since members are initialized in this order and the phone is
    // built from the image. The cases also use it for the partition offsets.
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    // As in Cli: a bare device without root, where the case is skipped.
    nvsim::Device phone{geteuid() == 0 ? PhoneDescription(image) : nvsim::DeviceDescription{}};
};

TEST_F(CliPartition, ReadsWhatTheFlashHolds) {
    nvsim::RunResult copy = Tool(phone, {"partition", "read", "1", "/tmp/copy1.img"});
    ASSERT_EQ(copy.status, kOk) << Describe(copy);
    // An image copy is read as the complete erase block of 131072 bytes.
    EXPECT_EQ(FileBytes("/tmp/copy1.img"), PartitionBytes(1, 131072));

    // A pair image as long as its record says: record and data.
    nlohmann::json done = Parse(Tool(phone, {"partition", "read", "7", "/tmp/pair0.img", "--json"}));
    std::vector<uint8_t> pair = FileBytes("/tmp/pair0.img");
    // The record takes 140 bytes, so the length fields read below are certain to be there.
    ASSERT_GE(pair.size(), 140u);
    // Both lengths are stored with the low byte first: a record length of 140 is the byte 0x8c
    // followed by 0. Two and three bytes are enough here, as three reach up to 16 MiB and the
    // partition has 2 MiB.
    uint32_t recordLength = pair[0] | pair[1] << 8, dataLength = pair[4] | pair[5] << 8 | pair[6] << 16;
    EXPECT_EQ(pair.size(), recordLength + dataLength);
    // The tool reports the number of bytes it wrote, which has to agree with the file.
    EXPECT_EQ(done["bytes"], pair.size());
    EXPECT_EQ(pair, PartitionBytes(7, pair.size()));
    ASSERT_GT(pair.size(), 131072u) << "the image is longer than the block that tells its length";
    EXPECT_TRUE(done["library_messages"].empty()) << "no failure shown for a read that succeeded: " << done.dump();

    // With "-" the image goes to standard output, where any additional text would corrupt it; the
    // exact comparison would show that.
    nvsim::RunResult out = Tool(phone, {"partition", "read", "4", "-"});
    EXPECT_EQ(std::vector<uint8_t>(out.out.begin(), out.out.end()), PartitionBytes(4, 131072)) << "standard output";
}

TEST_F(CliPartition, ADamagedImageIsNotDumped) {
    std::vector<uint8_t> flash = phone.flashContent();
    // One flipped bit in image copy 2 is enough for it to fail the check.
    flash[image.partitionOffset(2) + 10] ^= 1;
    phone.setFlashContent(flash);
    nvsim::RunResult result = Tool(phone, {"partition", "read", "2", "/tmp/copy2.img"});
    EXPECT_EQ(result.status, kFailed);
    EXPECT_TRUE(Contains(result.err, "reading partition 2 failed: the image does not verify against its metadata record")) << result.err;
    // A failed read leaves no file behind that could later be taken for a good image.
    EXPECT_FALSE(phone.exists("/tmp/copy2.img"));

    // A pair partition that starts with no record.
    for (uint32_t i = 0; i < 4; ++i) flash[image.partitionOffset(7) + i] = 0xff;
    // Bytes of 0xff are what erased NAND flash holds, so the partition now looks as if it had no
    // image. The message has to say that, and not speak of a failed verification.
    phone.setFlashContent(flash);
    result = Tool(phone, {"partition", "read", "7", "/tmp/pair0.img"});
    EXPECT_EQ(result.status, kFailed);
    EXPECT_TRUE(Contains(result.err, "reading partition 7 failed: it holds no image")) << result.err;
    EXPECT_FALSE(phone.exists("/tmp/pair0.img"));
}

TEST_F(CliPartition, WritesACheckedImageAndVerifiesIt) {
    // Copy 1 into copy 3 and pair image 0 into pair image 1.
    ASSERT_EQ(Tool(phone, {"partition", "read", "1", "/tmp/copy.img"}).status, kOk);
    ASSERT_EQ(Tool(phone, {"partition", "read", "7", "/tmp/pair.img"}).status, kOk);
    // Kept to compare with the flash after the write.
    std::vector<uint8_t> pair = FileBytes("/tmp/pair.img");
    nvsim::RunResult copy = Tool(phone, {"partition", "write", "3", "/tmp/copy.img"});
    EXPECT_EQ(copy.status, kOk) << Describe(copy);
    EXPECT_EQ(PartitionBytes(3, 131072), PartitionBytes(1, 131072));
    // Partition 8 first holds another version than partition 7, as the versions query shows with
    // app-2.3.9 and app-2.4.1, so the write really changes its content.
    nvsim::RunResult written = Tool(phone, {"partition", "write", "8", "/tmp/pair.img", "--json"});
    EXPECT_EQ(written.status, kOk) << Describe(written);
    EXPECT_EQ(Parse(written)["verified"], true);
    // Compared over the length of the image; what follows it in the partition is not looked at.
    EXPECT_EQ(PartitionBytes(8, pair.size()), pair);
}

// Builds its wrong files from images that are good, so that each row fails for the one reason it
// names.
TEST_F(CliPartition, RefusesWhatDoesNotFitOrVerify) {
    ASSERT_EQ(Tool(phone, {"partition", "read", "1", "/tmp/copy.img"}).status, kOk);
    ASSERT_EQ(Tool(phone, {"partition", "read", "7", "/tmp/pair.img"}).status, kOk);
    std::string copy = phone.readFile("/tmp/copy.img");
    std::string broken = copy;
    // One bit differs, while the length stays right, so the digest is what must catch it.
    broken[100] ^= 1;
    phone.writeFile("/tmp/broken.img", broken);
    phone.writeFile("/tmp/short.img", copy.substr(0, 4096));
    // 64 MiB, far more than a pair partition's 2 MiB, so the size alone must lead to the refusal.
    phone.writeFile("/tmp/huge.img", std::string(64u << 20, '\xff'));
    struct Row {
        // The words after "partition", which the loop puts in front.
        std::vector<std::string> args;
        std::string error;
    } rows[] = {
        {{"write", "2", "/tmp/broken.img"}, "/tmp/broken.img is not an image for partition 2: its SHA-256 digest does not match the record"},
        {{"write", "2", "/tmp/short.img"}, "an image copy is exactly one erase block (131072 bytes), this one has 4096"},
        {{"write", "7", "/tmp/copy.img"}, "its metadata record (at byte 0) has an impossible length"},
        {{"write", "2", "/tmp/pair.img"}, "/tmp/pair.img does not fit partition 2 (131072 bytes)"},
        {{"write", "8", "/tmp/huge.img"}, "/tmp/huge.img does not fit partition 8"},
        {{"write", "0", "/tmp/copy.img"}, "partition 0 holds the partition table and the factory area"},
        {{"write", "4", "/tmp/copy.img"}, "partitions 4..6 hold the settings"},
        {{"write", "5", "/tmp/copy.img"}, "partitions 4..6 hold the settings"},
        {{"write", "6", "/tmp/copy.img"}, "partitions 4..6 hold the settings"},
        {{"read", "9", "/tmp/x"}, "partition \"9\" is not one of 0..8"},
        {{"write", "2", "/tmp/none.img"}, "cannot read /tmp/none.img"},
    };
    // Taken after the reads above, so that it covers just the refused commands.
    std::vector<uint8_t> before = phone.flashContent();
    for (const Row &row : rows) {
        std::vector<std::string> args = row.args;
        args.insert(args.begin(), "partition");
        nvsim::RunResult result = Tool(phone, args);
        EXPECT_EQ(result.status, kBadInput) << Describe(result);
        EXPECT_TRUE(Contains(result.err, row.error)) << Describe(result);
    }
    // Checked once after all rows; a change by any of them would show here, though not which row
    // made it.
    EXPECT_TRUE(phone.flashContent() == before) << "nothing was written";
}

}  // namespace
