// SPDX-License-Identifier: MIT
// nvkeep status, the check a phone's start-up runs: the library's store
// report in words and JSON. Status 0 on a sound store; 1 with each reason
// and its next step on stderr when something the phone needs is degraded;
// 2 when a part could not be checked (not permitted, no item cache).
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
#include "flash_support.h"
#include "flash_image.h"

namespace {

using clitest::kNvdataPath;
using clitest::PhoneDescription;
using clitest::ToolPath;

// Runs the tool's status command on simulated phones and compares its exit status, its stdout, its
// stderr and its JSON with what each planted state should give. A test builds a flash image and a
// phone description, plants a fault either in those or on the finished phone, then calls Status
// for the words and StatusJson for the same report as JSON. The order matters: the first run on a
// fresh phone creates the region and loads the store, and later runs attach to it, so faults go in
// before that run. Two tables, kCopyCases and kDegradedCases, drive the parameterised tests; each
// test has a phone of its own.
constexpr int kOk = 0, kDegraded = 1, kNotChecked = 2;
constexpr const char *kRegionPath = "/dev/shm/libnvkeep_cache";
// 128 KiB. The tests divide a partition's byte offset by it to get the block number that indexes
// tornPages and faults, and fill this many bytes to erase a copy.
constexpr uint32_t kBlock = 131072;
// Counted from the start of a settings copy. It lies well past the item records, which sit at the
// front, 32 bytes each from item 100, so a flip here leaves each record as it was.
constexpr uint32_t kRawChecksumOffset = 16384;

// The extra arguments follow the word status. With default options the tests count on root's view
// of the phone; a service user's view needs options from ServiceUser.
nvsim::RunResult Status(nvsim::Device &phone, std::vector<std::string> extra = {}, nvsim::RunOptions options = {}) {
    std::vector<std::string> argv{ToolPath(), "status"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return phone.run(argv, options);
}

// Starts the tool again, so after an earlier Status the document shows a phone that has already
// been loaded: its region reads "attached", not "created now".
nlohmann::json StatusJson(nvsim::Device &phone, nvsim::RunOptions options = {}) {
    nvsim::RunResult result = Status(phone, {"--json"}, options);
    // The last argument turns parse exceptions off. Output that is not JSON comes back as a
    // discarded value, and the check below can then show what the tool really printed on both
    // streams.
    nlohmann::json doc = nlohmann::json::parse(result.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << result.out << result.err;
    // The exit key is the test's own, added to the tool's document so that one object carries both
    // the report and the process status.
    doc["exit"] = result.status;
    return doc;
}

std::string Describe(const nvsim::RunResult &result) {
    return "status " + std::to_string(result.status) + "\nstdout:\n" + result.out + "stderr:\n" + result.err;
}

// The part must not be empty: find returns 0 for an empty string, so the check would hold for
// every text.
bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// One byte of a settings copy: a record of item `index`, or the raw region's checksum.
void FlipSettingsByte(nvsim::Device &phone, const nvsim::FlashImage &image, uint32_t partition, uint32_t at) {
    // The whole flash is read, changed in one byte and put back, so faults planted one after
    // another add up.
    std::vector<uint8_t> flash = phone.flashContent();
    // Flipping the lowest bit changes the byte whatever it held, where storing a fixed value might
    // store what was already there. A second flip at the same place would undo the first.
    flash[image.partitionOffset(partition) + at] ^= 1;
    phone.setFlashContent(flash);
}
void DamageSettings(nvsim::Device &phone, const nvsim::FlashImage &image, uint32_t partition, uint32_t index) {
    // Records are 32 bytes and the first is item 100, so item 120 starts at (120 - 100) * 32 = 640
    // and item 150 at 1600. The index must not be below 100, since the unsigned subtraction would
    // wrap.
    FlipSettingsByte(phone, image, partition, (index - 100) * 32);
}

// The uid is unprivileged in both cases; only the group changes. With craft the user can open the
// item cache, without it the user cannot, which is the difference the service user tests rest on.
nvsim::RunOptions ServiceUser(nvsim::Device &phone, bool craft) {
    nvsim::RunOptions user;
    user.uid = phone.unprivilegedUid();
    user.gid = craft ? phone.craftGid() : phone.unprivilegedUid();
    return user;
}

TEST(Status, ASoundPhoneIsSound) {
    nvsim::Device phone(PhoneDescription());
    nvsim::RunResult first = Status(phone);
    EXPECT_EQ(first.status, kOk) << Describe(first);
    EXPECT_EQ(first.err, "");
    // The whole report is compared, not parts of it, so a change to any line's wording, order or
    // counts has to be made here too.
    EXPECT_EQ(first.out,
              "region: created now\n"
              "lock: free\n"
              "nvdata file: sound; 26 of 26 items read\n"
              "settings copies: partition 4 whole, partition 5 whole, partition 6 whole; a load takes partition 4; "
              "63 of 63 items read\n"
              "factory area: sound, production mode off; 97 of 97 items read; no block 0 journal\n"
              "partition table: partitions 0..8 accepted\n"
              "swapping flag: clear\n"
              "boot environment: matches the factory items\n"
              "store: sound\n");

    // Must stay after the first Status: the region checks below expect a program that finds the
    // region already made and loaded.
    nlohmann::json doc = StatusJson(phone);
    EXPECT_EQ(doc["exit"], kOk);
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(doc["sound"], true);
    EXPECT_EQ(doc["region"]["origin"], "attached") << "the second program attaches";
    EXPECT_EQ(doc["region"]["loaded"], true);
    EXPECT_EQ(doc["lock"]["state"], "free");
    EXPECT_EQ(doc["nvdata"]["items_read"], 26);
    EXPECT_EQ(doc["settings"]["base"]["kind"], "whole-copy");
    EXPECT_EQ(doc["settings"]["base"]["partition"], 4);
    // The copies are listed in partition order from 4, so index 2 is partition 6 and index 0 is
    // partition 4.
    EXPECT_EQ(doc["settings"]["copies"][2]["state"], "whole");
    EXPECT_EQ(doc["factory"]["production_mode"], false);
    EXPECT_EQ(doc["factory"]["journal"], false);
    EXPECT_EQ(doc["partition_table"]["partitions"].size(), 9u);
    EXPECT_EQ(doc["boot_environment"]["variables"].size(), 5u);
    // Pins the place of ethaddr in the list; the test of the boot loader's copies below reads
    // index 1 and relies on it.
    EXPECT_EQ(doc["boot_environment"]["variables"][1]["variable"], "ethaddr");
    EXPECT_EQ(doc["boot_environment"]["variables"][1]["state"], "same");
    EXPECT_EQ(doc["degraded"], nlohmann::json::array());
    EXPECT_EQ(doc["not_checked"], nlohmann::json::array());
}

// Item 120 damaged in copy 4, the raw checksum in copy 5, item 130 in copy
// 6: no copy is whole, none is torn, and the load composes its base record
// by record: every item reads.
TEST(Status, ThreeCopiesDamagedDifferentlyGiveAComposedBase) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    nvsim::Device phone(PhoneDescription(image));
    // The three faults differ on purpose. Copy 4 loses item 120 (offset 640), copy 5 only its raw
    // checksum, copy 6 item 130 (offset 960). With the same record damaged in each copy there
    // would be no source left for that item.
    DamageSettings(phone, image, 4, 120);
    FlipSettingsByte(phone, image, 5, kRawChecksumOffset);
    DamageSettings(phone, image, 6, 130);
    nvsim::RunResult result = Status(phone);
    EXPECT_EQ(result.status, kDegraded) << Describe(result);
    EXPECT_TRUE(Contains(result.out, "settings copies: partition 4 1 damaged record (first item 120), partition 5 "
                                     "raw-damaged, partition 6 1 damaged record (first item 130); a load composes the "
                                     "records from partitions 4, 5; 63 of 63 items read\n"))
        << Describe(result);
    // A composed base comes from copies with separate damage, which is a different finding from a
    // torn copy, so the word may appear on neither stream.
    EXPECT_FALSE(Contains(result.out + result.err, "torn")) << Describe(result);
    EXPECT_TRUE(Contains(result.err, "nvkeep: degraded: the settings copy in partition 5 is raw-damaged: run nvkeep "
                                     "repair (as root)\n"))
        << result.err;

    nlohmann::json doc = StatusJson(phone);
    EXPECT_EQ(doc["settings"]["base"]["kind"], "composed");
    // Two sources are enough: partition 4 gives its intact records and partition 5 gives item 120,
    // since the flip there touched no record. Partition 6 is not needed.
    EXPECT_EQ(doc["settings"]["base"]["sources"], nlohmann::json::array({4, 5}));
    EXPECT_EQ(doc["settings"]["copies"][0]["first_damaged"], 120);
    EXPECT_EQ(doc["settings"]["copies"][1]["raw_intact"], false);
    EXPECT_EQ(doc["settings"]["copies"][2]["damaged_records"], 1);
    // With -n the value is printed without its name, so the comparison covers the item's content
    // alone.
    EXPECT_EQ(phone.run({ToolPath(), "get", "-n", "NVKEEP_RFS_METADATA_1_6"}).out, "000000000000000000000000000\n")
        << "item 120 reads its value, from copy 5";
}

// Each state of a copy, as the report judges it, and the base the load takes.
struct CopyCase {
    const char *what;
    // Called once the phone exists and before its first run, so the load meets the fault.
    std::function<void(nvsim::Device &, const nvsim::FlashImage &)> plant;  // on copy 4
    const char *state;
    // A partition number, not an index into the copies: 4 while copy 4 is whole, 5 in the rows
    // that spoil it.
    int base;  // the partition a load takes
};

// Only copy 4 is touched in any row, so partition 5 remains the next whole copy. The state strings
// are those of the JSON report. The flash model takes ECC and read faults by block number, hence
// the division by kBlock; the other faults change the bytes themselves.
const CopyCase kCopyCases[] = {
    {"whole", [](nvsim::Device &, const nvsim::FlashImage &) {}, "whole", 4},
    {"damaged record", [](nvsim::Device &phone, const nvsim::FlashImage &image) { DamageSettings(phone, image, 4, 150); },
     "damaged-records", 5},
    {"first record damaged", [](nvsim::Device &phone, const nvsim::FlashImage &image) { DamageSettings(phone, image, 4, 100); },
     "damaged-records", 5},
    {"raw region damaged",
     [](nvsim::Device &phone, const nvsim::FlashImage &image) { FlipSettingsByte(phone, image, 4, kRawChecksumOffset); },
     "raw-damaged", 5},
    {"ECC failure",
     [](nvsim::Device &phone, const nvsim::FlashImage &image) { phone.flash().tornPages[image.partitionOffset(4) / kBlock] = 1; },
     "ecc-failure", 5},
    {"unreadable",
     [](nvsim::Device &phone, const nvsim::FlashImage &image) { phone.flash().faults[image.partitionOffset(4) / kBlock].readErrno = EIO; },
     "unreadable", 5},
    {"erased",
     [](nvsim::Device &phone, const nvsim::FlashImage &image) {
         // Erased flash reads as 0xFF, so the copy's whole block is filled with it, records and
         // raw region alike.
         std::vector<uint8_t> flash = phone.flashContent();
         std::fill_n(flash.begin() + image.partitionOffset(4), kBlock, 0xFF);
         phone.setFlashContent(flash);
     },
     "erased", 5},
};

// GoogleTest finds this overload by the argument's type and shows the row's name when a case
// fails, instead of the bytes of the struct.
void PrintTo(const CopyCase &row, std::ostream *out) { *out << row.what; }

class CopyStates : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyStates, AreJudgedAsTheLoadJudgesThem) {
    const CopyCase &row = GetParam();
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    nvsim::Device phone(PhoneDescription(image));
    // The image is still the one the phone was built from, so its partition offsets hold for the
    // phone's flash.
    row.plant(phone, image);
    nlohmann::json doc = StatusJson(phone);
    EXPECT_EQ(doc["settings"]["copies"][0]["state"], row.state) << doc.dump();
    EXPECT_EQ(doc["settings"]["copies"][1]["state"], "whole");
    EXPECT_EQ(doc["settings"]["base"]["kind"], "whole-copy");
    EXPECT_EQ(doc["settings"]["base"]["partition"], row.base);
    EXPECT_EQ(doc["settings"]["items_read"], 63) << "the load's base gives every item";
    // One spoiled copy is enough for the degraded status, even though another copy still gives all
    // 63 items. The state is a C string, so it is made a std::string first; a bare comparison with
    // "whole" would compare addresses.
    EXPECT_EQ(doc["exit"], std::string(row.state) == "whole" ? kOk : kDegraded);
}

// Parameter names in GoogleTest may hold only letters, digits and underscores, and must be unique
// in a suite. "ECC failure" becomes ECC_failure; two rows that differ only in punctuation would
// collide.
std::string CaseName(const std::string &what) {
    std::string name = what;
    // The cast in the loop is needed because isalnum is defined only for unsigned char values and
    // EOF, while a plain char may be negative.
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(FirstCopy, CopyStates, ::testing::ValuesIn(kCopyCases),
                         [](const auto &row) { return CaseName(row.param.what); });

// An entry planted at the region's name before the boot, open to all: root
// removes it and creates the region; the report says what it replaced.
TEST(Status, AForeignRegionIsReplacedAndSaidSo) {
    nvsim::Device phone(PhoneDescription());
    phone.writeFile(kRegionPath, std::string(4096, '\0'), 0666);
    const std::string host = phone.hostPath(kRegionPath);
    // The owner is root and the group craft, so that the mode is what the report names as the
    // reason. These calls are ASSERTs because the test means nothing if the entry was not set up.
    ASSERT_EQ(chown(host.c_str(), 0, phone.craftGid()), 0);
    ASSERT_EQ(chmod(host.c_str(), 0666), 0);
    nvsim::RunResult result = Status(phone);
    // Replacing the entry leaves a usable region, so the store is sound and the replacement is
    // told on stdout only.
    EXPECT_EQ(result.status, kOk) << Describe(result);
    EXPECT_TRUE(Contains(result.out, "region: created now in place of an entry it did not trust (its mode is 0666, not "
                                     "0660)\n"))
        << Describe(result);
}

TEST(Status, ProductionModeTheSwappingFlagAndTheBootLoadersCopiesAreNoFault) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    // Item 292 holding "1" is what the report calls production mode on.
    image.setFactoryItem(292, "1");
    image.setFactoryItem(202, "02:00:00:00:00:01");  // provisioned; the boot loader keeps its ethaddr
    nvsim::Device phone(PhoneDescription(image));
    // The flag is set through the tool itself, before status runs. All three conditions then hold
    // at once, and the exit status must still be 0.
    ASSERT_EQ(phone.run({ToolPath(), "swap-flag", "set"}).status, kOk);
    nvsim::RunResult result = Status(phone);
    EXPECT_EQ(result.status, kOk) << Describe(result);
    EXPECT_TRUE(Contains(result.out, "factory area: sound, production mode on;")) << result.out;
    EXPECT_TRUE(Contains(result.out, "swapping flag: set\n")) << result.out;
    EXPECT_TRUE(Contains(result.out, "boot environment: differs from the factory items; ethaddr=02:1a:2b:3c:4d:5e but "
                                     "item 202 holds 02:00:00:00:00:01\n"))
        << result.out;
    nlohmann::json doc = StatusJson(phone);
    // The image's item 202 was changed but the boot environment was not, so ethaddr alone is
    // planted to differ. The last check shows that the state is given per variable: the first one
    // still matches.
    EXPECT_EQ(doc["boot_environment"]["variables"][1]["state"], "differs");
    EXPECT_EQ(doc["boot_environment"]["variables"][1]["item_value"], "02:00:00:00:00:01");
    EXPECT_EQ(doc["boot_environment"]["variables"][0]["state"], "same");
}

// What this user may not read is not checked, never damaged: a service
// user's status of a sound phone exits 2 and names what needs root.
TEST(Status, AServiceUserCannotCheckWhatItMayNotRead) {
    nvsim::Device phone(PhoneDescription());
    // Root has to run first: it creates the region that the craft member attaches to below.
    ASSERT_EQ(Status(phone).status, kOk) << "root's boot loads the cache";
    for (bool craft : {true, false}) {
        SCOPED_TRACE(craft ? "member of craft" : "not of craft");
        nvsim::RunResult result = Status(phone, {}, ServiceUser(phone, craft));
        EXPECT_EQ(result.status, kNotChecked) << Describe(result);
        // A copy that may not be read gives no evidence of damage, so the word degraded must be
        // missing from stderr and the JSON list must be empty.
        EXPECT_FALSE(Contains(result.err, "degraded")) << Describe(result);
        EXPECT_TRUE(Contains(result.err, "nvkeep: not checked: the settings copies (run nvkeep status as root)\n"))
            << Describe(result);
        EXPECT_TRUE(Contains(result.out, "store: not checked\n")) << Describe(result);
        nlohmann::json doc = StatusJson(phone, ServiceUser(phone, craft));
        EXPECT_EQ(doc["exit"], kNotChecked);
        EXPECT_EQ(doc["settings"]["copies"][0]["state"], "not-permitted");
        EXPECT_EQ(doc["degraded"], nlohmann::json::array());
    }
    // The two users differ in the region alone. The member reads all 63 items from it although the
    // settings copies are closed to it; the other user cannot open the cache, so its report also
    // names that.
    nvsim::RunResult member = Status(phone, {}, ServiceUser(phone, true));
    EXPECT_TRUE(Contains(member.out, "region: attached\n")) << Describe(member);
    EXPECT_TRUE(Contains(member.out, "; 63 of 63 items read\n")) << Describe(member);
    nvsim::RunResult other = Status(phone, {}, ServiceUser(phone, false));
    EXPECT_TRUE(Contains(other.err, "nvkeep: not checked: the item cache: this user may not open it")) << Describe(other);
}

// A journal that is not this flash's: the boot's load moves it aside, and
// status says where it is kept without calling the store degraded.
TEST(Status, RefusedJournalIsToldNotDegraded) {
    nvsim::Device phone(PhoneDescription());
    // The text is no journal at all, so the load must refuse it and must not write it to block 0.
    phone.writeFile("/KelmoDir/nvdata/block0.journal", "not a journal", 0640);
    ASSERT_EQ(chown(phone.hostPath("/KelmoDir/nvdata/block0.journal").c_str(), 0, phone.craftGid()), 0);
    nvsim::RunResult result = Status(phone);
    EXPECT_EQ(result.status, kOk) << Describe(result);
    EXPECT_TRUE(Contains(result.out, "; no block 0 journal; one that is not this flash's is kept in "
                                     "/KelmoDir/nvdata/block0.journal.refused\n"))
        << Describe(result);
    // A second run, after the file has been moved aside: journal is false because nothing is left
    // at the journal's own name, while journal_refused still tells of the kept file.
    nlohmann::json doc = StatusJson(phone);
    EXPECT_EQ(doc["factory"]["journal"], false);
    EXPECT_EQ(doc["factory"]["journal_refused"], true);
}

// On a degraded phone the service user sees what it can read: a damaged
// item in the region is degraded for every user.
TEST(Status, AServiceUserSeesDamageItCanRead) {
    nvsim::DeviceDescription description = PhoneDescription();
    std::string nvdata = clitest::NvdataFile();
    // Records are 32 bytes here as well, so this is the first byte of item 5's record, at offset
    // 160. One bad record gives the "1 of the 26" in the message.
    nvdata[5 * 32] ^= 1;
    description.files[kNvdataPath] = {nvdata, 0640};
    nvsim::Device phone(description);
    // Root's run loads the damaged file into the region, where the service user then meets it.
    ASSERT_EQ(Status(phone).status, kDegraded);
    nvsim::RunResult result = Status(phone, {}, ServiceUser(phone, true));
    // Degraded outranks not checked: this user still may not read the settings copies, which alone
    // would give status 2, but the damage it can see gives status 1.
    EXPECT_EQ(result.status, kDegraded) << Describe(result);
    EXPECT_TRUE(Contains(result.err, "nvkeep: degraded: 1 of the 26 nvdata items (0..25) cannot be read: write them and "
                                     "commit: nvkeep set NAME VALUE --commit\n"))
        << Describe(result);
}

// A fault planted on a phone, and the reason status gives for it.
struct DegradedCase {
    const char *what;
    // May change both the description and the image. The test copies the image's bytes into the
    // description afterwards, so edits to the image do reach the phone.
    std::function<void(nvsim::DeviceDescription &, nvsim::FlashImage &)> describe;  // before the phone exists
    std::function<void(nvsim::Device &, const nvsim::FlashImage &)> plant;          // on the phone, before its boot
    // Without the leading "nvkeep: ", which the test adds. Rows may stop before the end of the
    // message, since it is matched as a part.
    const char *reason;   // part of the stderr line "nvkeep: degraded: ..." (or "not checked: ...")
    const char *report;   // part of the report on stdout
    // Rows that expect a degraded store leave this out; those where the item cache cannot be used
    // set kNotChecked.
    int status = kDegraded;
    bool traceNvdataReads = false;  // every read of the nvdata file fails with EIO
};

// Stands in for a row that has no work at this stage. The test calls both functions for every row,
// and calling an empty std::function would throw.
void Nothing(nvsim::DeviceDescription &, nvsim::FlashImage &) {}
void NoPlant(nvsim::Device &, const nvsim::FlashImage &) {}

// Faults in the files, the image's contents or the groups are set in describe; those that need the
// running flash model or a file's owner are set in plant.
const DegradedCase kDegradedCases[] = {
    {"damaged settings record", Nothing,
     [](nvsim::Device &phone, const nvsim::FlashImage &image) { DamageSettings(phone, image, 6, 150); },
     "degraded: the settings copy in partition 6 is 1 damaged record (first item 150): run nvkeep repair (as root)",
     "partition 6 1 damaged record (first item 150); a load takes partition 4"},
    {"settings copy with an ECC failure", Nothing,
     [](nvsim::Device &phone, const nvsim::FlashImage &image) { phone.flash().tornPages[image.partitionOffset(5) / kBlock] = 1; },
     "degraded: the settings copy in partition 5 is ecc-failure: run nvkeep repair", "partition 5 ecc-failure"},
    {"refused region", Nothing,
     [](nvsim::Device &phone, const nvsim::FlashImage &) {
         // Made but never sized: even root leaves it, since its creator may
         // still be about to size it.
         phone.writeFile(kRegionPath, "", 0660);
         // Owner, group and mode are set to root, craft and 0660, so that the size of 0 is the
         // reason reported.
         const std::string host = phone.hostPath(kRegionPath);
         ASSERT_EQ(chown(host.c_str(), 0, phone.craftGid()), 0);
         ASSERT_EQ(chmod(host.c_str(), 0660), 0);
     },
     "not checked: the item cache: the item cache in /dev/shm is not the library's (its size is 0, not ",
     "region: refused (its size is 0, not ", kNotChecked},
    {"unreadable nvdata file", Nothing, NoPlant,
     "degraded: the nvdata file cannot be read: remove it (nvkeep clear-nvdata), then write its items and commit",
     "nvdata file: unreadable; items unknown (no cache)", kDegraded, true},
    {"missing nvdata file", [](nvsim::DeviceDescription &description, nvsim::FlashImage &) { description.files.erase(kNvdataPath); },
     NoPlant, "degraded: 26 of the 26 nvdata items (0..25) cannot be read: write them and commit", "0 of 26 items read"},
    {"factory record damaged", [](nvsim::DeviceDescription &, nvsim::FlashImage &image) {
         // Starts from a well-formed record and flips a bit in its last byte, so the record fails
         // its check although the value "X" is untouched at the front.
         std::array<uint8_t, 32> record = nvtest::RecordBytes("X");
         record[31] ^= 1;
         image.setFactoryRecord(250, record);
     },
     NoPlant, "degraded: the factory area has 1 damaged record (first item 250): write them and commit",
     "factory area: 1 damaged record (first item 250)"},
    {"block 0 being restored", Nothing,
     [](nvsim::Device &phone, const nvsim::FlashImage &image) {
         // Block 0 erased by a cut, its journal there; the load cannot write it back.
         const std::string journal = "/KelmoDir/nvdata/block0.journal";
         phone.writeFile(journal, flashtest::Bytes(flashtest::JournalOf(image)), 0640);
         ASSERT_EQ(chown(phone.hostPath(journal).c_str(), 0, phone.craftGid()), 0);
         std::vector<uint8_t> flash = phone.flashContent();
         // The bytes change after the journal was made from the intact image, so the journal
         // describes the content that block 0 has lost.
         std::fill_n(flash.begin(), flashtest::kBlock, 0xFF);
         phone.setFlashContent(flash);
         // The entry is indexed by block, here block 0. With its erase failing, the load cannot
         // finish the restore, and the journal is still there for both the words and the JSON run.
         phone.flash().faults[0].eraseErrno = EIO;
     },
     "degraded: block 0 is being restored from its journal: run nvkeep repair (as root)",
     "block 0 journal present: block 0 is being restored"},
    {"refused partition", [](nvsim::DeviceDescription &, nvsim::FlashImage &image) {
         nvsim::PartitionLayout layout = image.layout();
         // Partition 3 now starts where partition 4 does, which gives the "overlaps partition 4"
         // in the message. The table is part of the image, so this must be done before the phone
         // is built.
         layout[3].offset = layout[4].offset;  // single blocks: the offset is what counts
         image.writePartitionTable(layout);
     },
     NoPlant, "degraded: the partition table: partition 3 is refused (overlaps partition 4): writes to it are refused",
     "partition 3 refused: overlaps partition 4"},
    {"no group craft", [](nvsim::DeviceDescription &description, nvsim::FlashImage &) { description.craftGroup = false; },
     NoPlant, "not checked: the item cache: the group craft does not exist", "region: none; not usable: the group craft",
     kNotChecked},
};

void PrintTo(const DegradedCase &row, std::ostream *out) { *out << row.what; }

class Degraded : public ::testing::TestWithParam<DegradedCase> {};

TEST_P(Degraded, ExitsWithTheReasonAndItsNextStep) {
    const DegradedCase &row = GetParam();
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    nvsim::DeviceDescription description = PhoneDescription(image);
    row.describe(description, image);
    // The description was made before describe ran, so without this copy a row's edits to the
    // image would never reach the phone's flash.
    description.flash->image = image.bytes();
    nvsim::Device phone(description);
    row.plant(phone, image);
    nvsim::RunResult result;
    if (row.traceNvdataReads) {
        nvsim::RunOptions options;
        // LeakSanitizer does not work in a traced process and would fail the run by itself, so
        // leak detection is off while strace is attached.
        options.env.push_back("ASAN_OPTIONS=detect_leaks=0");
        // -P limits the injection to the nvdata file, so other reads succeed. -f follows child
        // processes, and the trace goes to /dev/null so that it cannot mix with the stderr checked
        // below.
        result = phone.run({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", kNvdataPath, "-e", "inject=read:error=EIO",
                            ToolPath(), "status"},
                           options);
    } else {
        result = Status(phone);
    }
    EXPECT_EQ(result.status, row.status) << Describe(result);
    EXPECT_TRUE(Contains(result.err, std::string("nvkeep: ") + row.reason)) << Describe(result);
    EXPECT_TRUE(Contains(result.out, row.report)) << Describe(result);
    EXPECT_FALSE(Contains(result.out, "libnvkeep")) << "the library's messages go to stderr: " << Describe(result);
    EXPECT_TRUE(Contains(result.out, row.status == kDegraded ? "store: degraded\n" : "store: not checked\n")) << Describe(result);

    // A second run, without strace even for the row that injects read errors; that row expects the
    // same status here.
    nlohmann::json doc = StatusJson(phone);
    EXPECT_EQ(doc["exit"], row.status);
    EXPECT_EQ(doc["sound"], false);
    EXPECT_EQ(doc["ok"], false);
    // The status is given inside the error object too, and has to agree with the process's own
    // exit status.
    EXPECT_EQ(doc["error"]["status"], row.status);
}

INSTANTIATE_TEST_SUITE_P(PlantedFault, Degraded, ::testing::ValuesIn(kDegradedCases),
                         [](const auto &row) { return CaseName(row.param.what); });

}  // namespace
