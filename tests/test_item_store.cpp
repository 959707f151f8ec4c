// SPDX-License-Identifier: MIT
// Item records and the item access calls on a fresh phone without flash:
// what each call returns and prints, and what stays in the cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support.h"

using nvtest::Log;
using nvtest::Calls;

namespace {

// The stored and calculated values differ for a record of zeros, so an item never written reads as
// -1 with empty text and not as a valid empty string. The numbers are fixed here, so a change of
// the checksum or of the record layout shows up in these cases.
const std::string kZeroRecordRead =
    Log("RetrieveItem", "item", "Checksum mismatch, expected=0x00000000, calculated=0x7f8f8816\n");
// The write path words this differently from the read path, with a small "c", and the tests
// compare exact text. After this message the write still goes on: a first write that fits returns
// 0.
const std::string kZeroRecordCompare =
    Log("ValidateAndCompareItem", "item", "checksum mismatch, expected=0x00000000, calculated=0x7f8f8816\n");

// ReadCache adds this line after RetrieveItem has printed the cause, so in the expected strings it
// follows a checksum or buffer size message and comes before the "-> -1" result line.
std::string ReadFailed(int index) {
    return Log("ReadCache", "cache", "Failed to read item " + std::to_string(index) + " from cache\n");
}

// The longest text a write can store: a record has 28 text bytes and one is needed for the NUL.
const std::string k27(27, 'a');
// One character over the limit, so storing it is refused and the old record stays.
const std::string k28(28, 'a');

// One row of the table below. Splitting setup from commands keeps unrelated noise out of the
// expected text: the first write to a zero record prints a checksum mismatch, so cases about
// something else do that write in setup.
struct ItemCase {
    // Also becomes the test name, so it must be unique in the table and use just letters, digits
    // and underscores.
    const char *title;
    std::vector<std::string> setup;  // run first, as root; output not looked at
    std::vector<std::string> commands;
    std::string expected;  // masked output of the commands
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ItemCase. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const ItemCase &c, std::ostream *out) { *out << c.title; }

class ItemCallTest : public ::testing::TestWithParam<ItemCase> {};

TEST_P(ItemCallTest, PrintsExactly) {
    const ItemCase &c = GetParam();
    nvsim::Device device;
    // An empty setup still makes one call, so that whatever the first call on a fresh device
    // prints is dropped here and does not end up in the compared output.
    device.call(c.setup.empty() ? std::vector<std::string>{"echo load"} : c.setup);
    // Uses the same device as the setup, so records written there are still in the cache. The
    // whole output is compared, which means an extra or missing log line fails the case too.
    EXPECT_EQ(Calls(device, c.commands), c.expected) << c.title;
}

// Without this the cases would be numbered. With it a name ends in the title, as in
// Cases/ItemCallTest.PrintsExactly/LongestTextFits.
std::string CaseName(const ::testing::TestParamInfo<ItemCase> &info) { return info.param.title; }

INSTANTIATE_TEST_SUITE_P(
    ItemCalls, ItemCallTest,
    ::testing::Values(
        ItemCase{"NeverFilledRecordFailsToRead", {}, {"read 0"},
                 kZeroRecordRead + ReadFailed(0) + "= read 0 -> -1 \"\"\n"},
        ItemCase{"FirstWriteOverZeroRecordReportsAndStores",
                 {},
                 {"write 30 hello", "read 30"},
                 kZeroRecordCompare + "= write 30 hello -> 0\n= read 30 -> 1 \"hello\"\n"},
        ItemCase{"LongestTextFits",
                 {"write 31 x"},
                 {"write 31 " + k27, "read 31"},
                 "= write 31 " + k27 + " -> 0\n= read 31 -> 1 \"" + k27 + "\"\n"},
        ItemCase{"TooLongTextLeavesRecord",
                 {},
                 {"write 31 " + k28, "read 31"},
                 kZeroRecordCompare +
                     Log("StoreItem", "item", "Data is too long (28), cannot exceed 27 characters\n") +
                     Log("WriteCache", "cache", "Failed to write item 31 to cache\n") + "= write 31 " + k28 +
                     " -> -1\n" + kZeroRecordRead + ReadFailed(31) + "= read 31 -> -1 \"\"\n"},
        ItemCase{"TooLongTextOverValidRecordLeavesIt",
                 {"write 32 keep"},
                 {"write 32 " + k28, "read 32"},
                 Log("StoreItem", "item", "Data is too long (28), cannot exceed 27 characters\n") +
                     Log("WriteCache", "cache", "Failed to write item 32 to cache\n") + "= write 32 " + k28 +
                     " -> -1\n= read 32 -> 1 \"keep\"\n"},
        ItemCase{"BufferMustHoldTheNul",
                 {"write 40 abcde"},
                 {"read 40 5", "read 40 6", "read 40 0"},
                 Log("RetrieveItem", "item", "Buffer size too small (5), needs at least 6 bytes\n") +
                     ReadFailed(40) + "= read 40 5 -> -1 \"\"\n= read 40 6 -> 1 \"abcde\"\n" +
                     Log("RetrieveItem", "item", "Buffer size too small (0), needs at least 6 bytes\n") +
                     ReadFailed(40) + "= read 40 0 -> -1\n"},
        ItemCase{"EmptyTextIsValid",
                 {"write 41 x"},
                 {"write 41 ", "read 41 1"},
                 "= write 41  -> 0\n= read 41 1 -> 1 \"\"\n"},
        ItemCase{"AnyByteButNulIsKept",
                 {"write 43 x"},
                 {"write 43 a\\x01\\xff\\x7fb\"", "read 43"},
                 "= write 43 a\\x01\\xff\\x7fb\" -> 0\n= read 43 -> 1 \"a\\x01\\xff\\x7fb\\\"\"\n"},
        ItemCase{"EqualTextKeepsItemClean",
                 {"write 5 same", "commit"},
                 {"read 5", "write 5 same", "read 5"},
                 "= read 5 -> 0 \"same\"\n= write 5 same -> 0\n= read 5 -> 0 \"same\"\n"},
        ItemCase{"ComparisonCoversTwentySevenCharacters",
                 {"write 6 " + k27, "commit"},
                 {"write 6 " + k27 + "b", "read 6"},
                 "= write 6 " + k27 + "b -> 0\n= read 6 -> 0 \"" + k27 + "\"\n"},
        ItemCase{"ChangeInTheTwentySeventhCharacterMarksDirty",
                 {"write 6 " + k27, "commit"},
                 {"write 6 " + k27.substr(0, 26) + "b", "read 6"},
                 "= write 6 " + k27.substr(0, 26) + "b -> 0\n= read 6 -> 1 \"" + k27.substr(0, 26) + "b\"\n"},
        ItemCase{"ChangedTextMarksDirty",
                 {"write 5 old", "commit"},
                 {"write 5 new", "read 5", "commit", "read 5"},
                 "= write 5 new -> 0\n= read 5 -> 1 \"new\"\n= commit -> 0\n= read 5 -> 0 \"new\"\n"},
        ItemCase{"ItemWithoutTierStaysDirty",
                 {"write 50 v"},
                 {"commit", "read 50", "write 199 w", "commit", "read 199"},
                 "= commit -> 0\n= read 50 -> 1 \"v\"\n" + kZeroRecordCompare +
                     "= write 199 w -> 0\n= commit -> 0\n= read 199 -> 1 \"w\"\n"},
        ItemCase{"CancelKeepsChanges",
                 {"write 42 x"},
                 {"cancel", "read 42"},
                 Log("DoCancelLocked", "nvkeep", "Not implemented yet!\n") + "= cancel -> -1\n= read 42 -> 1 \"x\"\n"},
        ItemCase{"StartUpdateDoesNothing", {}, {"startupdate"}, "= startupdate -> 0\n"},
        ItemCase{"NullArguments",
                 {},
                 {"read-null 0", "write-null 0", "writecommit-null 0"},
                 Log("NvKeep_Read", "nvkeep", "Value of buffer is NULL\n") + "= read-null 0 -> -1\n" +
                     Log("NvKeep_Write", "nvkeep", "Value of data is NULL\n") + "= write-null 0 -> -1\n" +
                     Log("NvKeep_WriteCommit", "nvkeep", "Value of data is NULL\n") + "= writecommit-null 0 -> -1\n"},
        ItemCase{"IndexPastTheLastItem",
                 {},
                 {"read 297", "read 4294967295 0", "write 297 x", "writecommit 4294967295 x", "read 296"},
                 Log("NvKeep_Read", "nvkeep", "Index 297 is out of range\n") + "= read 297 -> -1 \"\"\n" +
                     Log("NvKeep_Read", "nvkeep", "Index 4294967295 is out of range\n") +
                     "= read 4294967295 0 -> -1\n" + Log("NvKeep_Write", "nvkeep", "Index 297 is out of range\n") +
                     "= write 297 x -> -1\n" +
                     Log("NvKeep_WriteCommit", "nvkeep", "Index 4294967295 is out of range\n") +
                     "= writecommit 4294967295 x -> -1\n" + kZeroRecordRead + ReadFailed(296) +
                     "= read 296 -> -1 \"\"\n"}),
    CaseName);

// Writing needs the effective user root, even when nothing would change.
TEST(ItemCalls, NonRootMayReadButNotWrite) {
    nvsim::Device device;
    // One item of each kind: after the commit item 30 still reads as 1, item 5 as 0.
    device.call({"write 30 same", "write 5 five", "commit"});
    nvsim::RunOptions user;
    user.uid = device.unprivilegedUid();
    // The group craft is what gives this user the cache; without it the calls would stop at "No
    // cache" and never reach the root check.
    user.gid = device.craftGid();
    const std::string notRoot = Log("WriteCache", "cache", "Not root, cannot write\n");
    // No compare or length message appears, as the root check comes first. The failed writecommit
    // goes through DoCancelLocked before it returns -1, while a plain commit returns 0 for this
    // user.
    EXPECT_EQ(Calls(device, {"read 30", "write 30 same", "write 30 other", "read 5", "writecommit 5 five", "commit"},
                  user),
              "= read 30 -> 1 \"same\"\n" + notRoot + "= write 30 same -> -1\n" + notRoot +
                  "= write 30 other -> -1\n= read 5 -> 0 \"five\"\n" + notRoot +
                  Log("DoCancelLocked", "nvkeep", "Not implemented yet!\n") +
                  "= writecommit 5 five -> -1\n= commit -> 0\n");
}

// A process that may not switch to the group craft has no cache: every item
// call fails (NvKeep_StartUpdate still returns 0) and nothing is touched.
TEST(ItemCalls, WithoutCacheEveryCallFails) {
    nvsim::Device device;
    // Gives item 5 a known clean value, which the last check of this test reads back.
    device.call({"write 5 five", "commit"});
    nvsim::RunOptions stranger;
    stranger.uid = device.unprivilegedUid();
    // The user number serves as the group number too, so the process does not run with the group
    // craft.
    stranger.gid = device.unprivilegedUid();

    // The text is the same for each function, so the function name in the log shows which steps a
    // call still goes through.
    auto noCache = [](const char *function) { return Log(function, "cache", "No cache\n"); };
    const std::string out = nvtest::Masked(
        device.call({"read 5", "write 5 x", "commit", "startupdate", "cancel", "writecommit 5 x", "clear-kelmofs"},
                    stranger)
            .out);
    // The failed open is reported once for seven commands. A failed lock does not end a call: the
    // read still goes through ReadCache and Unlock, and each reports on its own. The two calls
    // that write and commit, writecommit and clear-kelmofs, also pass through DoCancelLocked after
    // WriteCache fails.
    EXPECT_EQ(out,
              Log("OpenCache", "cache", "Call to setegid for group " + std::to_string(device.craftGid()) +
                                             " failed, errno=1\n") +
                  noCache("ReadLock") + noCache("ReadCache") + noCache("Unlock") + "= read 5 -> -1 \"\"\n" +
                  noCache("WriteLock") + noCache("WriteCache") + noCache("Unlock") + "= write 5 x -> -1\n" +
                  noCache("WriteLock") + noCache("Unlock") + "= commit -> -1\n" + noCache("WriteLock") +
                  noCache("Unlock") + "= startupdate -> 0\n" + noCache("WriteLock") +
                  Log("DoCancelLocked", "nvkeep", "Not implemented yet!\n") + noCache("Unlock") +
                  "= cancel -> -1\n" + noCache("WriteLock") + noCache("WriteCache") +
                  Log("DoCancelLocked", "nvkeep", "Not implemented yet!\n") + noCache("Unlock") +
                  "= writecommit 5 x -> -1\n" + noCache("WriteLock") + noCache("WriteCache") +
                  Log("DoCancelLocked", "nvkeep", "Not implemented yet!\n") + noCache("Unlock") +
                  "= clear-kelmofs -> -1\n");
    // The cache of the other processes is as it was.
    EXPECT_EQ(Calls(device, {"read 5"}), "= read 5 -> 0 \"five\"\n");
}

// Records as the tiers hold them: every one of the 28 text bytes counts for
// the checksum, and a record without a NUL reads as its first 27 characters.
TEST(ItemRecords, StoredRecordsAreCheckedByteForByte) {
    std::string afterNul = nvtest::Record("abc");
    // "abc" fills bytes 0 to 2 and the NUL is byte 3, so the visible text is unchanged and yet the
    // read must fail.
    afterNul[10] = 'x';  // past the NUL, still under the checksum
    std::string changedText = nvtest::Record("abc");
    // The checksum is still that of "abc", so the text "aBc" no longer fits it.
    changedText[1] = 'B';
    // Fills the text bytes completely and leaves no room for a NUL. A write could not store this,
    // so it has to come from the file.
    const std::string full(28, 'q');
    std::string file = nvtest::NvdataFile({"abc"});
    // A record takes 32 bytes, so item n starts at n * 32: items 1, 2 and 3 are at 32, 64 and 96.
    // Each replacement must be 32 bytes long too, or the records after it would shift.
    file.replace(32, 32, afterNul);
    file.replace(64, 32, changedText);
    file.replace(96, 32, nvtest::Record(full));

    nvsim::DeviceDescription description;
    // The file is in place before the first call, so the items come from the tier and a good one
    // reads as clean (0).
    description.files["/KelmoDir/nvdata/EEPROM.dat"] = {file, 0640};
    nvsim::Device device(description);
    // The message of a record whose text bytes no longer fit its checksum.
    auto mismatch = [](const std::string &record) {
        // The checksum is in bytes 28 to 31, lowest byte first, so they are printed backwards: 16
        // 88 8f 7f gives 0x7f8f8816.
        auto hex = [](const std::string &r) {
            // Room for "0x", eight digits and the NUL.
            char text[11];
            // The casts matter where char is signed: a byte of 0xff would otherwise be widened to
            // a negative int and print as ffffffff.
            snprintf(text, sizeof text, "0x%02x%02x%02x%02x", static_cast<uint8_t>(r[31]), static_cast<uint8_t>(r[30]),
                     static_cast<uint8_t>(r[29]), static_cast<uint8_t>(r[28]));
            return std::string(text);
        };
        // The expected value is the one stored in the record. The calculated one comes from
        // building a new record out of the same 28 text bytes, leaving the old checksum out.
        return Log("RetrieveItem", "item",
                   "Checksum mismatch, expected=" + hex(record) +
                       ", calculated=" + hex(nvtest::Record(record.substr(0, 28))) + "\n");
    };
    // The write of 28 characters succeeds because its first 27 equal the record, so the length
    // check is not reached and item 3 stays clean.
    const std::string out = Calls(device, {"read 0", "read 1", "read 2", "read 3", "read 3 27", "write 3 " + full,
                                              "read 3"});
    const std::string first27(27, 'q');
    // Item 3 needs a buffer of 28 bytes, 27 characters plus the NUL that the read adds, so 27 is
    // one too few. The failure of items 1 and 2 does not affect their neighbours.
    EXPECT_EQ(out, "= read 0 -> 0 \"abc\"\n" + mismatch(afterNul) + ReadFailed(1) + "= read 1 -> -1 \"\"\n" +
                       mismatch(changedText) + ReadFailed(2) + "= read 2 -> -1 \"\"\n= read 3 -> 0 \"" + first27 +
                       "\"\n" + Log("RetrieveItem", "item", "Buffer size too small (27), needs at least 28 bytes\n") +
                       ReadFailed(3) + "= read 3 27 -> -1 \"\"\n= write 3 " + full + " -> 0\n= read 3 -> 0 \"" +
                       first27 + "\"\n");
}

// The lookup of the group fails before any switch to it, so even a call with the default user ends
// without a cache.
TEST(ItemCalls, WithoutCraftGroupNoProcessHasCache) {
    nvsim::DeviceDescription description;
    description.craftGroup = false;
    nvsim::Device device(description);
    const std::string out = nvtest::Masked(device.call({"read 5"}).out);
    // A group that is not there is not an error of the lookup: errno stays 0.
    EXPECT_EQ(out, Log("OpenCache", "cache", "Call to getgrnam for craft failed, errno=0\n") +
                       Log("ReadLock", "cache", "No cache\n") + Log("ReadCache", "cache", "No cache\n") +
                       Log("Unlock", "cache", "No cache\n") + "= read 5 -> -1 \"\"\n");
    struct stat file;
    // A result other than 0 from stat means that the tier file was not created.
    EXPECT_NE(stat(device.hostPath("/KelmoDir/nvdata/EEPROM.dat").c_str(), &file), 0) << "no load ran";
}

}  // namespace
