// SPDX-License-Identifier: MIT
// The factory area: commits of items 200..296 into partition 0's block,
// refused once the flash copy of item 292 no longer begins with '0'.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "flash_support.h"

using namespace flashtest;

namespace {

const std::string kRefused = "Cannot modify factory settings in production mode.\n";
constexpr const char *kJournal = "/KelmoDir/nvdata/block0.journal";

std::vector<uint8_t> WithFactoryRecord(std::vector<uint8_t> block, uint32_t item, const std::string &text) {
    const std::array<uint8_t, 32> record = nvtest::RecordBytes(text);
    std::copy(record.begin(), record.end(), block.begin() + kFactoryOffset + (item - 200) * 32);
    return block;
}

}  // namespace

TEST(FactoryArea, OpenCommitChangesOnlyItsRecord) {
    nvsim::Device device(PhoneDescription(PatternedBlock0Image()));
    const std::vector<uint8_t> before = BlockBytes(device.flashContent(), 0);
    EXPECT_EQ(Calls(device, {"writecommit 210 V04", "read 210"}),
              Result("writecommit 210 V04", 0) + Result("read 210", 0, "\"V04\""));
    // Bytes 0..65535 (the partition table among them), the other records
    // and everything after the area read back as they were.
    EXPECT_EQ(BlockBytes(device.flashContent(), 0), WithFactoryRecord(before, 210, "V04"));

    device.reboot();
    EXPECT_EQ(Calls(device, {"read 210"}), Result("read 210", 0, "\"V04\""));
}

TEST(FactoryArea, ModeInFlashDecides) {
    std::array<uint8_t, 32> damaged = nvtest::RecordBytes("0");
    damaged[29] ^= 0x01;
    struct Row {
        const char *name;
        std::array<uint8_t, 32> mode;
        std::string text;  // printed before the result
        int result;
    };
    const std::vector<Row> rows = {
        {"open", nvtest::RecordBytes("0"), "", 0},
        {"open, longer text", nvtest::RecordBytes("0-factory"), "", 0},
        {"production", nvtest::RecordBytes("1"), kRefused, -1},
        {"empty text", nvtest::RecordBytes(""), kRefused, -1},
        {"bad checksum", damaged, "Cannot read NVKEEP_OPERATIONAL_MODE. Checksum error.\n" + kRefused, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        nvsim::FlashImage image = nvsim::FlashImage::Standard();
        image.setFactoryRecord(292, row.mode);
        nvsim::Device device(PhoneDescription(image));
        device.call({kBegin});
        const std::vector<uint8_t> before = device.flashContent();
        device.resetFlashCounters();

        EXPECT_EQ(Calls(device, {"writecommit 210 V04", "read 210"}),
                  row.text + Result("writecommit 210 V04", row.result) +
                      Result("read 210", row.result == 0 ? 0 : 1, "\"V04\""));
        if (row.result != 0) {
            EXPECT_EQ(device.flashContent(), before);
            EXPECT_EQ(device.flash().counters[0].erases, 0u);
        } else {
            EXPECT_EQ(FactoryRecord(device.flashContent(), 210), nvtest::RecordBytes("V04"));
        }
    }
}

TEST(FactoryArea, ProductionModeIsAOneWayLatch) {
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    // The commit that sets the mode still sees the open area in flash.
    EXPECT_EQ(Calls(device, {"writecommit 292 1", "writecommit 210 V04"}),
              Result("writecommit 292 1", 0) + kRefused + Result("writecommit 210 V04", -1));
    // A '0' waiting in the cache does not reopen it, and every later commit
    // tries again.
    EXPECT_EQ(Calls(device, {"write 292 0", "commit", "commit", "read 292"}),
              Result("write 292 0", 0) + kRefused + Result("commit", -1) + kRefused + Result("commit", -1) +
                  Result("read 292", 1, "\"0\""));
    EXPECT_EQ(FactoryRecord(device.flashContent(), 292), nvtest::RecordBytes("1"));
    EXPECT_EQ(FactoryRecord(device.flashContent(), 210), nvtest::RecordBytes("02:1a:2b:3c:4d:5f"));
}

TEST(FactoryArea, UnreadablePartitionRefusesTheCommit) {
    // Partition 0 on block 7, so that the table in block 0 stays readable.
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    std::copy_n(image.bytes().begin(), kBlock, image.bytes().begin() + 7 * kBlock);
    nvsim::PartitionLayout layout = image.layout();
    layout[0].offset = 7 * kBlock;
    image.writePartitionTable(layout);
    nvsim::Device device(PhoneDescription(image));
    EXPECT_EQ(Calls(device, {"read 210"}), Result("read 210", 0, "\"02:1a:2b:3c:4d:5f\""));  // loaded from block 7

    device.flash().faults[7].readErrno = EIO;
    EXPECT_EQ(Calls(device, {"writecommit 210 V04"}),
              "failed to read data, error no. 5: Input/output error\n"
              "Flash_Partition_Read on partition 0 returns -1\n"
              "Cannot read factory settings data\n" +
                  kRefused + Result("writecommit 210 V04", -1));
    EXPECT_EQ(device.flash().counters[7].erases, 0u);
}

// The guard, the base and the block's journal share one read before the
// erase; the new block is read back after its program.
TEST(FactoryArea, CommitReadsItsBlockOnceAndWritesOnce) {
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    device.call({kBegin});
    device.resetFlashCounters();
    device.clearFlashLog();
    EXPECT_EQ(Calls(device, {"writecommit 250 99"}), Result("writecommit 250 99", 0));
    const std::vector<std::string> log = device.flashLog();
    const auto erase = std::find(log.begin(), log.end(), "erase 0");
    ASSERT_NE(erase, log.end());
    EXPECT_EQ(CountLog({log.begin(), erase}, "read 0 131072"), 1u);  // guard, base and journal
    EXPECT_EQ(CountLog({erase, log.end()}, "read 0 131072"), 1u);    // the read-back
    EXPECT_EQ(device.flash().counters[0].erases, 1u);
    EXPECT_EQ(device.flash().counters[0].programs, 1u);
    for (uint32_t block = 1; block < 64; ++block) {
        EXPECT_EQ(device.flash().counters[block].erases + device.flash().counters[block].programs, 0u) << block;
    }
}

namespace {

void PlantJournal(nvsim::Device &device, const std::vector<uint8_t> &journal) {
    device.writeFile(kJournal, Bytes(journal), 0640);
    ASSERT_EQ(chown(device.hostPath(kJournal).c_str(), 0, device.craftGid()), 0);
}

}  // namespace

// Block 0 erased by a cut, its old image in the journal: the load takes the
// partition table and the factory items from the journal, writes the block
// back and removes the journal. A journal that root did not write is not
// taken, and nothing is written from it.
TEST(Block0Journal, OnlyRootsJournalStandsInForTheBlock) {
    const nvsim::FlashImage image = nvsim::FlashImage::Standard();
    const std::string journal = kJournal;
    const std::vector<std::string> look = {"ptable", "read 204", "read 292"};
    std::string sound;
    {
        nvsim::Device device(PhoneDescription(image));
        sound = Calls(device, look);
        ASSERT_EQ(sound.rfind("= ptable -> 0 ", 0), 0u) << sound;
    }
    const std::vector<uint8_t> saved = JournalOf(image);
    for (uid_t journalOwner : {0u, 1000u}) {
        SCOPED_TRACE(journalOwner);
        nvsim::Device device(PhoneDescription(image));
        std::vector<uint8_t> flash = device.flashContent();
        const std::vector<uint8_t> block0 = BlockBytes(flash, 0);
        PlantJournal(device, saved);
        ASSERT_EQ(chown(device.hostPath(journal).c_str(), journalOwner, device.craftGid()), 0);
        std::fill_n(flash.begin(), kBlock, 0xFF);
        device.setFlashContent(flash);

        const std::string out = device.call({kBegin, "ptable", "read 204", "read 292"}).out;
        const bool taken = journalOwner == 0;
        EXPECT_EQ(out.find("block 0 was cut in its write: read from " + journal + "\n") != std::string::npos, taken)
            << out;
        EXPECT_EQ(AfterBegin(out) == sound, taken) << out;
        EXPECT_EQ(device.exists(journal), !taken);
        EXPECT_EQ(BlockBytes(device.flashContent(), 0), taken ? block0 : std::vector<uint8_t>(kBlock, 0xFF));
    }
}

namespace {

// A journal that is not this flash's is never used: the phone reads its own
// block 0 (or, with block 0 erased, nothing from the journal), the journal
// is told and kept aside for whoever brought it, and block 0 is not written.
struct ForeignJournal {
    const char *name;
    std::function<std::vector<uint8_t>()> journal;  // planted on the standard phone
    bool eraseBlock0;                                // a cut erased this phone's block 0
    const char *why;
};

// Another phone: its serial number and MAC address, in two pages of the area.
nvsim::FlashImage OtherPhone() {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    image.setFactoryRecord(204, nvtest::RecordBytes("other serial"));
    image.setFactoryRecord(280, nvtest::RecordBytes("02:00:00:00:00:99"));
    return image;
}

}  // namespace

class Block0JournalRefused : public ::testing::TestWithParam<ForeignJournal> {};

TEST_P(Block0JournalRefused, NeverUsedAndKeptAside) {
    const ForeignJournal &row = GetParam();
    const std::vector<std::string> look = {"ptable", "read 204", "read 280", "read 292"};
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    std::vector<uint8_t> flash = device.flashContent();
    const std::string sound = Calls(device, look);
    device.reboot();
    const std::vector<uint8_t> journal = row.journal();
    ASSERT_FALSE(journal.empty());
    PlantJournal(device, journal);
    if (row.eraseBlock0) std::fill_n(flash.begin(), kBlock, 0xFF);
    device.setFlashContent(flash);

    const std::string out = device.call({kBegin, "ptable", "read 204", "read 280", "read 292"}).out;
    EXPECT_NE(out.find(std::string(kJournal) + " is not block 0's journal on this flash: " + row.why + "; not used\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("read from " + std::string(kJournal)), std::string::npos) << out;
    if (!row.eraseBlock0) {
        EXPECT_EQ(AfterBegin(out), sound);
    }
    EXPECT_EQ(BlockBytes(device.flashContent(), 0), BlockBytes(flash, 0));
    EXPECT_FALSE(device.exists(kJournal));
    EXPECT_EQ(Bytes(device.readFile(std::string(kJournal) + ".refused")), journal);
}

INSTANTIATE_TEST_SUITE_P(
    Journals, Block0JournalRefused,
    ::testing::Values(
        ForeignJournal{"OtherPhonesFactoryArea", [] { return JournalOf(OtherPhone()); }, false,
                       "it was made for another block 0"},
        ForeignJournal{"OtherPhonesTable",
                       [] {
                           nvsim::FlashImage image = nvsim::FlashImage::Standard();
                           nvsim::PartitionLayout layout = image.layout();
                           layout[9].size -= kBlock;
                           image.writePartitionTable(layout);
                           return JournalOf(image);
                       },
                       false, "it was made for another block 0"},
        ForeignJournal{"FlashOfAnotherSize", [] { return JournalOf(nvsim::FlashImage::Standard(128)); }, false,
                       "it was made on a flash of another geometry"},
        ForeignJournal{"Truncated",
                       [] {
                           std::vector<uint8_t> journal = JournalOf(nvsim::FlashImage::Standard());
                           journal.pop_back();
                           return journal;
                       },
                       true, "its size is not a journal's"},
        ForeignJournal{"Edited",
                       [] {
                           std::vector<uint8_t> journal = JournalOf(nvsim::FlashImage::Standard());
                           journal[kFactoryOffset + (204 - 200) * 32] ^= 0x01;
                           return journal;
                       },
                       true, "its checksum does not match"},
        ForeignJournal{"RawImageOfBlock0",
                       [] { return BlockBytes(nvsim::FlashImage::Standard().bytes(), 0); }, true,
                       "its size is not a journal's"}),
    [](const ::testing::TestParamInfo<ForeignJournal> &param) { return std::string(param.param.name); });

// A write of partition 0 after the boot's load saves a new journal:
// another phone's journal is moved aside first, never replaced.
TEST(Block0Journal, WriteOfPartition0KeepsARefusedJournal) {
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    const std::vector<uint8_t> foreign = JournalOf(OtherPhone());
    const std::vector<uint8_t> block0 = WithFactoryRecord(BlockBytes(device.flashContent(), 0), 210, "V05");
    device.writeFile("/tmp/block", Bytes(block0));
    device.call({kBegin});  // the boot's load, which would move it aside, is over
    PlantJournal(device, foreign);
    const std::string out = Calls(device, {"pwrite 0 131072 /tmp/block"});
    EXPECT_NE(out.find(Result("pwrite 0 131072 /tmp/block", 0)), std::string::npos) << out;
    EXPECT_EQ(BlockBytes(device.flashContent(), 0), block0);
    EXPECT_FALSE(device.exists(kJournal));
    EXPECT_EQ(Bytes(device.readFile(std::string(kJournal) + ".refused")), foreign);
}

// A worn cell in block 0 (a byte after the factory area that erases no
// longer bring back to 1): the commit's program completes, but block 0 does
// not read back as written. With the device's ECC statistics the page fails
// its ECC; without them only the comparison of the read-back finds it. The
// journal stays, and the boot after it reads the items as they were.
TEST(Block0Journal, BlockThatReadsBackDifferentKeepsTheJournal) {
    for (bool eccStats : {true, false}) {
        SCOPED_TRACE(eccStats ? "with ECC statistics" : "without ECC statistics");
        nvsim::Device device(PhoneDescription(PatternedBlock0Image()));
        if (!eccStats) device.flash().eccStatsErrno = ENOTTY;
        device.flash().stuckBlock = 0;
        device.flash().stuckByte = kFactoryOffset + 97 * 32 + 100;  // patterned, not 0
        const std::string before = Calls(device, {"read 210"});
        const std::string out = Calls(device, {"writecommit 210 V04"});
        EXPECT_NE(out.find("block 0 does not read back as written; /KelmoDir/nvdata/block0.journal is kept\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find(Result("writecommit 210 V04", 0)), std::string::npos) << out;
        EXPECT_TRUE(device.exists("/KelmoDir/nvdata/block0.journal"));
        device.reboot();
        EXPECT_NE(Calls(device, {"read 210"}).find(before.substr(before.find("= read 210"))), std::string::npos);
    }
}
