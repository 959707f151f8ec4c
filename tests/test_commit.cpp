// SPDX-License-Identifier: MIT
// Load and commit on a phone with a realistic flash: which tiers a commit
// touches, in which order, what stays dirty when a tier fails, and the calls
// built on the commit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "flash_image.h"
#include "support.h"

using nvtest::Calls;
using nvtest::Log;
using nvtest::NvdataFile;

namespace {

constexpr const char *kNvdata = "/KelmoDir/nvdata/EEPROM.dat";
// Size of an erase block in bytes (128 KiB). The flash log and the fault table both count in
// blocks of this size, not in byte offsets.
constexpr uint32_t kBlock = 131072;
// The factory records start this many bytes into partition 0, half an erase block, so a commit of
// one item also has to preserve whatever else shares the block.
constexpr uint32_t kFactoryOffset = 65536;
const std::string kRefused = "Cannot modify factory settings in production mode.\n";

// The position in the result is the item number: Texts("v") gives "v0" to "v25" for items 0 to 25.
// Tests patch single entries, such as texts[5], to describe the file after a commit.
std::vector<std::string> Texts(const std::string &prefix) {
    std::vector<std::string> texts;
    for (int i = 0; i < 26; ++i) texts.push_back(prefix + std::to_string(i));
    return texts;
}

// The division rounds down, so this is the erase block in which the partition starts, in the
// numbering that the "erase N" log lines and the keys of faults use.
uint32_t BlockOf(uint32_t partition) { return nvsim::FlashImage::DefaultLayout()[partition].offset / kBlock; }

// The phone: the standard flash (factory area open unless told otherwise)
// and an nvdata file of 26 valid records; loaded before the test looks.
class Phone {
public:
    // The first call makes the device load its tiers. Clearing the log afterwards means that later
    // flash log checks see only what the test itself caused.
    explicit Phone(const nvsim::FlashImage &image = nvsim::FlashImage::Standard()) : device_(PhoneWith(image)) {
        device_.call({"echo load"});
        device_.clearFlashLog();
    }
    nvsim::Device &device() { return device_; }

    // Reads the medium directly rather than through the cache, so a test can tell a committed
    // record from one that is merely cached. The explicit length of 32 keeps zero bytes in the
    // string, which a C string conversion would cut off.
    std::string Record(uint32_t partition, uint32_t offset) const {
        std::vector<uint8_t> flash = device_.flashContent();
        size_t at = nvsim::FlashImage::DefaultLayout()[partition].offset + offset;
        return std::string(reinterpret_cast<const char *>(flash.data() + at), 32);
    }
    // Settings items are numbered from 100 and each of the partitions 4, 5 and 6 starts with its
    // own copy, so item 113 lies at byte 13 * 32 = 416. An index below 100 would wrap around,
    // since the arithmetic is unsigned.
    std::string SettingsRecord(uint32_t partition, uint32_t index) const {
        return Record(partition, (index - 100) * 32);
    }
    // Factory items are numbered from 200: item 250 lies at 65536 + 50 * 32 = 67136 within
    // partition 0.
    std::string FactoryRecord(uint32_t index) const { return Record(0, kFactoryOffset + (index - 200) * 32); }

    // A file replaced by a new one of equal content gets another inode, so comparing inodes shows
    // a rewrite that comparing bytes would miss.
    ino_t NvdataInode() const {
        struct stat st {};
        stat(device_.hostPath(kNvdata).c_str(), &st);
        return st.st_ino;
    }
    // Erase and program requests of the flash since the phone was loaded.
    std::vector<std::string> FlashChanges() const {
        std::vector<std::string> changes;
        for (const std::string &line : device_.flashLog()) {
            // rfind with position 0 can match only at the start of the line, which makes it a
            // prefix test. Other log lines, such as reads, are dropped and the order is kept.
            if (line.rfind("erase ", 0) == 0 || line.rfind("write ", 0) == 0) changes.push_back(line);
        }
        return changes;
    }

private:
    // Static because it runs in the initializer list, before device_ exists.
    static nvsim::DeviceDescription PhoneWith(const nvsim::FlashImage &image) {
        nvsim::DeviceDescription description;
        nvsim::FlashDescription flash;
        flash.image = image.bytes();
        description.flash = flash;
        description.files[kNvdata] = {NvdataFile(Texts("v")), 0640};
        return description;
    }
    nvsim::Device device_;
};

// With "1" in item 292 a commit of the factory range is refused with kRefused; the other ranges
// are not affected.
nvsim::FlashImage ProductionImage() {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    image.setFactoryItem(292, "1");
    return image;
}

TEST(Commit, NothingDirtyTouchesNoTier) {
    Phone phone;
    ino_t before = phone.NvdataInode();
    // In the expected output a read returns 0 for a clean item, 1 for a dirty one and -1 on
    // failure. Item 5 already holds "v5", so writing the same text leaves it clean and the commit
    // inside writecommit has nothing to do.
    EXPECT_EQ(Calls(phone.device(), {"commit", "writecommit 5 v5", "read 5"}),
              "= commit -> 0\n= writecommit 5 v5 -> 0\n= read 5 -> 0 \"v5\"\n");
    EXPECT_TRUE(phone.device().flashLog().empty());
    EXPECT_EQ(phone.NvdataInode(), before);
}

TEST(Commit, ItemsWithoutTierAreNeverCommitted) {
    Phone phone;
    ino_t before = phone.NvdataInode();
    const std::string firstWrite = Log("ValidateAndCompareItem", "item",
                                       "checksum mismatch, expected=0x00000000, calculated=0x7f8f8816\n");
    // The items sit at both ends of the gaps between the persistent ranges 0-25, 100-162 and
    // 200-296. Their reads still return 1 after a commit that returned 0: an item without a tier
    // stays dirty and does not count as a failure.
    EXPECT_EQ(Calls(phone.device(), {"write 26 a", "write 99 b", "write 163 c", "write 199 d", "commit",
                                        "read 26", "read 199"}),
              firstWrite + "= write 26 a -> 0\n" + firstWrite + "= write 99 b -> 0\n" + firstWrite +
                  "= write 163 c -> 0\n" + firstWrite +
                  "= write 199 d -> 0\n= commit -> 0\n= read 26 -> 1 \"a\"\n= read 199 -> 1 \"d\"\n");
    EXPECT_TRUE(phone.device().flashLog().empty());
    EXPECT_EQ(phone.NvdataInode(), before);
}

TEST(Commit, SettingsItemReachesTwoCopies) {
    Phone phone;
    // Taken before the write, because the commit is expected to update the copies in partitions 4
    // and 5 and to leave the one in partition 6 at its old content.
    const std::string third = phone.SettingsRecord(6, 113);
    EXPECT_EQ(Calls(phone.device(), {"write 113 poe-2", "read 113", "commit", "read 113"}),
              "= write 113 poe-2 -> 0\n= read 113 -> 1 \"poe-2\"\n= commit -> 0\n= read 113 -> 0 \"poe-2\"\n");
    EXPECT_EQ(phone.SettingsRecord(4, 113), nvtest::Record("poe-2"));
    EXPECT_EQ(phone.SettingsRecord(5, 113), nvtest::Record("poe-2"));
    EXPECT_EQ(phone.SettingsRecord(6, 113), third);
    EXPECT_EQ(phone.device().readFile(kNvdata), NvdataFile(Texts("v"))) << "the nvdata range was clean";
}

// Every dirty range is written, factory area first, nvdata file last.
TEST(Commit, RangesInFixedOrder) {
    Phone phone;
    // The items are written in the reverse of the commit order, so the order found in the log
    // cannot simply follow the order of the writes.
    EXPECT_EQ(Calls(phone.device(), {"write 5 n5", "write 113 s", "write 250 f", "commit", "read 5", "read 113",
                                        "read 250"}),
              "= write 5 n5 -> 0\n= write 113 s -> 0\n= write 250 f -> 0\n= commit -> 0\n= read 5 -> 0 \"n5\"\n"
              "= read 113 -> 0 \"s\"\n= read 250 -> 0 \"f\"\n");
    std::vector<std::string> changes = phone.FlashChanges();
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.front(), "erase " + std::to_string(BlockOf(0))) << "factory area first";
    // The last change has to be a program request: ending on an erase would mean a block was left
    // blank.
    EXPECT_EQ(changes.back().rfind("write ", 0), 0u);
    bool settingsSeen = false;
    for (const std::string &change : changes) {
        if (change == "erase " + std::to_string(BlockOf(4))) settingsSeen = true;
        // From the first erase of the settings block in partition 4 onwards, no further erase of
        // the factory block may appear, so the factory area is finished before the settings begin.
        if (settingsSeen) {
            EXPECT_NE(change, "erase " + std::to_string(BlockOf(0))) << "factory area after the settings";
        }
    }
    EXPECT_TRUE(settingsSeen);
    EXPECT_EQ(phone.FactoryRecord(250), nvtest::Record("f"));
    std::vector<std::string> texts = Texts("v");
    texts[5] = "n5";
    // The flash log does not show file writes, so only the content is checked here. That the
    // nvdata file comes last is seen in EveryFailingTierIsTriedAndStaysDirty.
    EXPECT_EQ(phone.device().readFile(kNvdata), NvdataFile(texts));
}

// In production mode the factory range stays dirty and every commit tries
// it again; the other ranges are committed all the same.
TEST(Commit, RefusedFactoryAreaStaysDirty) {
    Phone phone(ProductionImage());
    const std::string factory = phone.FactoryRecord(250);
    // The second commit prints the refusal again although nothing was written in between, which
    // shows that item 250 is still queued. The first returns -1 even though item 5 was committed
    // and reads clean.
    EXPECT_EQ(Calls(phone.device(), {"write 250 f", "write 5 n5", "commit", "read 250", "read 5", "commit"}),
              "= write 250 f -> 0\n= write 5 n5 -> 0\n" + kRefused +
                  "= commit -> -1\n= read 250 -> 1 \"f\"\n= read 5 -> 0 \"n5\"\n" + kRefused + "= commit -> -1\n");
    EXPECT_EQ(phone.FactoryRecord(250), factory);
    // The refusal comes before any erase, so the factory block is never left half done.
    EXPECT_TRUE(phone.FlashChanges().empty());
    std::vector<std::string> texts = Texts("v");
    texts[5] = "n5";
    EXPECT_EQ(phone.device().readFile(kNvdata), NvdataFile(texts));
}

// With every tier failing, each is still tried in order and stays dirty.
TEST(Commit, EveryFailingTierIsTriedAndStaysDirty) {
    Phone phone(ProductionImage());
    // All three settings partitions get the fault, so no copy can take the record.
    for (uint32_t partition : {4u, 5u, 6u}) phone.device().flash().faults[BlockOf(partition)].eraseErrno = EIO;
    // A directory in the place of the temporary file makes opening it fail with errno 17, EEXIST,
    // while the real nvdata file stays intact.
    ASSERT_EQ(mkdir(phone.device().hostPath("/KelmoDir/nvdata/EEPROM.dat.tmp").c_str(), 0755), 0);
    const std::string nvdataFailed =
        Log("WriteNvdata", "nvdata", "Failed to open /KelmoDir/nvdata/EEPROM.dat.tmp, errno=17\n");

    std::string out = Calls(phone.device(), {"write 250 f", "write 113 s", "write 5 n5", "commit", "read 250",
                                                "read 113", "read 5"});
    size_t factory = out.find(kRefused);
    size_t nvdata = out.find(nvdataFailed);
    ASSERT_NE(factory, std::string::npos) << out;
    ASSERT_NE(nvdata, std::string::npos) << out;
    // The strict comparison needs at least one character between the two messages. If the settings
    // tier were skipped after the factory failure, they would be adjacent, both sides would be
    // equal and the check would fail.
    EXPECT_LT(factory + kRefused.size(), nvdata) << "the settings blocks report between the two:\n" << out;
    // The nvdata message directly followed by the result of the commit shows that this tier is
    // tried last. All three items then still read as dirty.
    EXPECT_NE(out.find(nvdataFailed + "= commit -> -1\n= read 250 -> 1 \"f\"\n= read 113 -> 1 \"s\"\n"
                                      "= read 5 -> 1 \"n5\"\n"),
              std::string::npos)
        << out;

    // Once the settings blocks and the nvdata file work again, the next
    // commit writes them and only the factory range stays dirty.
    for (uint32_t partition : {4u, 5u, 6u}) phone.device().flash().faults[BlockOf(partition)].eraseErrno = 0;
    ASSERT_EQ(rmdir(phone.device().hostPath("/KelmoDir/nvdata/EEPROM.dat.tmp").c_str()), 0);
    EXPECT_EQ(Calls(phone.device(), {"commit", "read 250", "read 113", "read 5"}),
              kRefused + "= commit -> -1\n= read 250 -> 1 \"f\"\n= read 113 -> 0 \"s\"\n= read 5 -> 0 \"n5\"\n");
}

TEST(Commit, WriteCommitCommitsEverythingDirty) {
    Phone phone;
    // Item 6 already holds its text, so only the items written before are committed.
    EXPECT_EQ(Calls(phone.device(), {"write 5 n5", "write 113 s", "writecommit 6 v6", "read 5", "read 113"}),
              "= write 5 n5 -> 0\n= write 113 s -> 0\n= writecommit 6 v6 -> 0\n= read 5 -> 0 \"n5\"\n"
              "= read 113 -> 0 \"s\"\n");
    EXPECT_EQ(phone.SettingsRecord(4, 113), nvtest::Record("s"));
}

TEST(Commit, WriteCommitByNonRootTouchesNothing) {
    Phone phone;
    phone.device().call({"write 5 n5"});
    nvsim::RunOptions user;
    user.uid = phone.device().unprivilegedUid();
    user.gid = phone.device().craftGid();
    // Both calls fail at the write and take the cancel path instead of committing. The read, which
    // this user is allowed, still returns 1 for item 5, so the item left dirty earlier was neither
    // committed nor dropped.
    EXPECT_EQ(Calls(phone.device(), {"writecommit 113 s", "clear-kelmofs", "read 5"}, user),
              Log("WriteCache", "cache", "Not root, cannot write\n") +
                  Log("DoCancelLocked", "nvkeep", "Not implemented yet!\n") + "= writecommit 113 s -> -1\n" +
                  Log("WriteCache", "cache", "Not root, cannot write\n") +
                  Log("DoCancelLocked", "nvkeep", "Not implemented yet!\n") + "= clear-kelmofs -> -1\n" +
                  "= read 5 -> 1 \"n5\"\n");
    EXPECT_TRUE(phone.device().flashLog().empty());
    EXPECT_EQ(phone.device().readFile(kNvdata), NvdataFile(Texts("v")));
}

TEST(Commit, ClearKelmoFsSetsItem114) {
    Phone phone;
    // The item reads clean straight away, so the call includes the commit and needs no separate
    // one.
    EXPECT_EQ(Calls(phone.device(), {"clear-kelmofs", "read 114"}), "= clear-kelmofs -> 0\n= read 114 -> 0 \"1\"\n");
    EXPECT_EQ(phone.SettingsRecord(4, 114), nvtest::Record("1"));
    EXPECT_EQ(phone.SettingsRecord(5, 114), nvtest::Record("1"));
}

// The commit of another process writes what earlier processes left dirty.
TEST(Commit, AnyProcessCommitsAllDirtyItems) {
    Phone phone;
    // Each call is a process of its own, and neither commits. The dirty state therefore has to
    // outlive the process that wrote the item.
    phone.device().call({"write 113 s"});
    phone.device().call({"write 5 n5"});
    EXPECT_EQ(Calls(phone.device(), {"commit", "read 113", "read 5"}),
              "= commit -> 0\n= read 113 -> 0 \"s\"\n= read 5 -> 0 \"n5\"\n");
    EXPECT_EQ(phone.SettingsRecord(4, 113), nvtest::Record("s"));
}


// The last item of each persistent range is written with its range,
// committed, clean afterwards and there after a reboot.
TEST(Commit, LastItemOfEachRange) {
    // These are the last indexes of the nvdata, settings and factory ranges. A range end that is
    // one too low would leave the item dirty, and the read after the commit would return 1 instead
    // of 0.
    for (const char *item : {"25", "162", "296"}) {
        SCOPED_TRACE(item);
        Phone phone;
        const std::string index = item;
        EXPECT_EQ(Calls(phone.device(), {"write " + index + " last-item", "read " + index, "commit", "read " + index}),
                  "= write " + index + " last-item -> 0\n= read " + index + " -> 1 \"last-item\"\n= commit -> 0\n"
                  "= read " + index + " -> 0 \"last-item\"\n");
        // After the reboot the text can only come from the medium, which proves that the commit
        // stored it and not just marked it clean.
        phone.device().reboot();
        EXPECT_EQ(Calls(phone.device(), {"read " + index}), "= read " + index + " -> 0 \"last-item\"\n");
    }
}

// A tier that the first load could not read leaves its records all zero in
// the cache. A later commit must keep the medium's records for them.
namespace failed_load {

nvsim::RunOptions CraftMember(const nvsim::Device &device) {
    nvsim::RunOptions options;
    options.uid = device.unprivilegedUid();
    options.gid = device.craftGid();
    return options;
}

// A member of craft loads first and cannot read the root-owned nvdata file.
TEST(CommitAfterFailedLoad, NvdataKeepsTheRecordsTheLoadMissed) {
    nvsim::DeviceDescription description;
    // No flash is described, so the nvdata file is the only tier with records and the load also
    // reports the lack of flash.
    description.files[kNvdata] = {NvdataFile(Texts("v")), 0640};
    nvsim::Device device(description);
    // This call triggers the first load. Mode 0640 shuts the user out, hence errno 13, EACCES, and
    // the read itself fails with -1.
    EXPECT_EQ(nvtest::Masked(device.call({"read 0"}, CraftMember(device)).out),
              Log("OpenNvdata", "nvdata", "Failed to open /KelmoDir/nvdata/EEPROM.dat, errno=13\n") +
                  nvtest::NoFlashAtLoad() + Log("ReadLock", "cache", "No cache\n") + Log("ReadCache", "cache", "No cache\n") +
                  Log("Unlock", "cache", "No cache\n") + "= read 0 -> -1 \"\"\n");

    // Only item 5 got a valid record from the write; the other 26 - 1 = 25 are still zero in the
    // cache and are taken from the file before it is rewritten. Item 6 then reads "v6", so the
    // recovered records reach the cache as well.
    EXPECT_EQ(Calls(device, {"writecommit 5 n5", "read 5", "read 6"}),
              Log("ValidateAndCompareItem", "item", "checksum mismatch, expected=0x00000000, calculated=0x7f8f8816\n") +
                  Log("WriteNvdata", "nvdata",
                      "Recovered 25 cache records with a bad checksum from /KelmoDir/nvdata/EEPROM.dat\n") +
                  "= writecommit 5 n5 -> 0\n= read 5 -> 0 \"n5\"\n= read 6 -> 0 \"v6\"\n");
    std::vector<std::string> texts = Texts("v");
    texts[5] = "n5";
    EXPECT_EQ(device.readFile(kNvdata), NvdataFile(texts));

    device.reboot();
    std::vector<std::string> reads;
    std::string expected;
    for (int i = 0; i < 26; ++i) {
        reads.push_back("read " + std::to_string(i));
        expected += "= read " + std::to_string(i) + " -> 0 \"" + texts[i] + "\"\n";
    }
    // The expected output holds no log lines, so the rewritten file must load without a checksum
    // complaint for any of its 26 records.
    EXPECT_EQ(Calls(device, reads), expected);
}

// One read error on partition 0 while the phone loads, then a commit of a
// factory item: the identity and the production-mode record survive.
TEST(CommitAfterFailedLoad, FactoryAreaKeepsTheRecordsTheLoadMissed) {
    nvsim::Device device(nvtest::PhoneDescription());
    // The fault must be in place before the first call, which does the load, and gone before the
    // commit, which has to read the records back from the block.
    device.flash().faults[BlockOf(0)].readErrno = EIO;
    device.call({"echo load"});
    device.flash().faults[BlockOf(0)].readErrno = 0;
    std::vector<uint8_t> expected = device.flashContent();
    const std::string record = nvtest::Record("f");
    // Item 250 is the 51st factory record, hence 50 * 32 = 1600 bytes past the first one.
    // BlockOf(0) * kBlock equals the start of partition 0 only as long as that partition begins on
    // a block boundary.
    std::copy(record.begin(), record.end(), expected.begin() + BlockOf(0) * kBlock + kFactoryOffset + 50 * 32);

    EXPECT_EQ(Calls(device, {"writecommit 250 f", "read 250", "read 212"}),
              Log("ValidateAndCompareItem", "item", "checksum mismatch, expected=0x00000000, calculated=0x7f8f8816\n") +
                  "Recovered 91 factory records with a bad checksum from the flash\n"
                  "= writecommit 250 f -> 0\n= read 250 -> 0 \"f\"\n= read 212 -> 0 \"02:1a:2b:3c:4d:61\"\n");
    // Comparing the whole flash also covers the bytes of the erased block outside the factory
    // records, which the commit has to put back unchanged.
    EXPECT_EQ(device.flashContent(), expected) << "only the record of item 250 changed";

    device.reboot();
    // Item 292 must still read "0": it decides whether later commits of the factory range are
    // refused.
    EXPECT_EQ(Calls(device, {"read 202", "read 250", "read 292"}),
              "= read 202 -> 0 \"02:1a:2b:3c:4d:5e\"\n= read 250 -> 0 \"f\"\n= read 292 -> 0 \"0\"\n");
}

}  // namespace failed_load

}  // namespace
