// SPDX-License-Identifier: MIT
// NvKeep_Repair: every settings copy that is not whole is rewritten from
// the base the load takes, block 0 is written back from a journal the load
// used, and no item, raw byte or dirty bit changes; under power cuts at
// every erase and program of the repair, every item reads as before.
#include <unistd.h>

#include <cerrno>

#include <functional>
#include <sstream>

#include "flash_support.h"
#include "power_cut.h"

using namespace flashtest;

namespace {

constexpr const char *kJournal = "/KelmoDir/nvdata/block0.journal";

std::array<uint8_t, 32> Damaged(const std::string &text) {
    std::array<uint8_t, 32> record = nvtest::RecordBytes(text);
    record[3] ^= 0x20;
    return record;
}

// What the store gives a reader: items 100..162 and 200..296, the raw
// region and the partition table (each absent when its read failed).
powercut::Snapshot LookAtStore(nvsim::Device &device) {
    std::vector<std::string> commands = {"ptable"};
    for (uint32_t i = 100; i < 163; ++i) commands.push_back("read " + std::to_string(i));
    for (uint32_t i = 200; i < 297; ++i) commands.push_back("read " + std::to_string(i));
    commands.push_back("rawread 0 114656 /tmp/region");
    const std::string out = device.call(commands).out;
    powercut::Snapshot seen;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        unsigned index = 0;
        char text[64] = {};
        if (sscanf(line.c_str(), "= read %u -> 0 %63[^\n]", &index, text) == 2) seen["item " + std::to_string(index)] = text;
        if (line.rfind("= ptable -> 0 ", 0) == 0) seen["ptable"] = line;
    }
    if (out.find("= rawread 0 114656 /tmp/region -> 0\n") != std::string::npos) seen["raw region"] = device.readFile("/tmp/region");
    return seen;
}

// Whether a copy on the flash is whole, by the tests' own checksum.
bool CopyWhole(const std::vector<uint8_t> &flash, uint32_t partition) {
    const std::vector<uint8_t> block = SettingsBlock(flash, partition);
    for (uint32_t i = 0; i < 63; ++i) {
        const uint8_t *record = block.data() + i * 32;
        const uint32_t stored = record[28] | record[29] << 8 | record[30] << 16 | uint32_t{record[31]} << 24;
        if (Checksum(record, 28) != stored) return false;
    }
    const uint8_t *sum = block.data() + kRawChecksumOffset;
    const uint32_t stored = sum[0] | sum[1] << 8 | sum[2] << 16 | uint32_t{sum[3]} << 24;
    return Checksum(block.data() + kRawOffset, kRawSize) == stored;
}

// Block 0 cut in its erase, its old image in the journal; the boot's load
// cannot write it back (the erase fails until the load is over).
void PlantJournal(nvsim::Device &device) {
    std::vector<uint8_t> flash = device.flashContent();
    device.writeFile(kJournal, Bytes(JournalOf(nvsim::FlashImage::Standard())), 0640);
    ASSERT_EQ(chown(device.hostPath(kJournal).c_str(), 0, device.craftGid()), 0);
    std::fill_n(flash.begin(), kBlock, 0xFF);
    device.setFlashContent(flash);
    device.flash().faults[0].eraseErrno = EIO;
}

// A page of a block that fails its ECC; the stored bytes still read.
void FailEcc(nvsim::Device &device, uint32_t partition, uint32_t page) {
    device.flash().tornPages[BlockOf(partition)] |= uint64_t{1} << page;
}

struct DegradedState {
    const char *name;
    std::function<void(nvsim::FlashImage &)> damage;
    std::function<void(nvsim::Device &)> onDevice;  // before the load; may be empty
    uint32_t rewritten;                              // bits of partition numbers
    int32_t block0;
};

const DegradedState kStates[] = {
    {"one copy torn: records programmed, raw region cut",
     [](nvsim::FlashImage &image) { image.setRawRegion(5, std::vector<uint8_t>(kRawSize, 0xFF), false); },
     [](nvsim::Device &device) { FailEcc(device, 5, 9); }, 1u << 5, 0},
    {"one copy ECC-failed", {}, [](nvsim::Device &device) { FailEcc(device, 4, 0); }, 1u << 4, 0},
    {"one copy erased", [](nvsim::FlashImage &image) { image.eraseBlockOf(6); }, {}, 1u << 6, 0},
    {"two copies damaged",
     [](nvsim::FlashImage &image) {
         image.setSettingsRecord(4, 150, Damaged("0"));
         image.eraseBlockOf(6);
     },
     {}, 1u << 4 | 1u << 6, 0},
    {"records composed from copies",
     [](nvsim::FlashImage &image) {
         image.setSettingsItem(4, 120, "only4");
         image.setSettingsItem(5, 130, "only5");
         image.setSettingsRecord(4, 130, Damaged("x"));
         image.setSettingsRecord(5, 120, Damaged("y"));
         image.eraseBlockOf(6);
     },
     {}, 1u << 4 | 1u << 5 | 1u << 6, 0},
    {"all three copies damaged apart",
     [](nvsim::FlashImage &image) {
         image.setSettingsRecord(4, 120, Damaged("a"));
         image.setSettingsRecord(5, 130, Damaged("b"));
         image.setSettingsRecord(6, 140, Damaged("c"));
     },
     {}, 1u << 4 | 1u << 5 | 1u << 6, 0},
    {"a journal the load used", {}, PlantJournal, 0, 1},

};

class Repair : public ::testing::TestWithParam<DegradedState> {};

TEST_P(Repair, EndsSoundWithEveryItemUnchanged) {
    const DegradedState &state = GetParam();
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    if (state.damage) state.damage(image);
    nvsim::Device device(PhoneDescription(image));
    if (state.onDevice) state.onDevice(device);
    ASSERT_EQ(device.call({"read 100"}).status, 0);
    device.flash().faults[0].eraseErrno = 0;
    const powercut::Snapshot before = LookAtStore(device);
    ASSERT_EQ(before.size(), 1u + 63u + 97u + 1u);

    // An uncommitted write stays uncommitted, and off the flash.
    const std::string out = Calls(device, {"write 161 pending", "repair", "read 161", "repair"});
    char expected[96];
    snprintf(expected, sizeof expected, "rewritten=0x%x notwhole=0x0 block0=%d", state.rewritten, state.block0);
    EXPECT_NE(out.find(Result("repair", 0, expected)), std::string::npos) << out;
    EXPECT_NE(out.find(Result("read 161", 1, "\"pending\"")), std::string::npos) << out;
    EXPECT_NE(out.find(Result("repair", 0, "rewritten=0x0 notwhole=0x0 block0=0")), std::string::npos)
        << "a sound store needs nothing: " << out;
    for (uint32_t partition : {4u, 5u, 6u}) {
        if ((state.rewritten >> partition) & 1u) {
            EXPECT_NE(out.find("Repaired the settings copy in partition " + std::to_string(partition) + "\n"), std::string::npos)
                << out;
        }
    }
    const std::vector<uint8_t> flash = device.flashContent();
    for (uint32_t partition : {4u, 5u, 6u}) {
        EXPECT_TRUE(CopyWhole(flash, partition)) << partition;
        EXPECT_EQ(Bytes(SettingsBlock(flash, partition)).find("pending"), std::string::npos) << partition;
    }
    EXPECT_FALSE(device.exists(kJournal));

    // Sound across the reboot, every item as before.
    device.reboot();
    EXPECT_EQ(LookAtStore(device), before);
    EXPECT_EQ(Calls(device, {"repair"}), Result("repair", 0, "rewritten=0x0 notwhole=0x0 block0=0"));
}

INSTANTIATE_TEST_SUITE_P(DegradedStates, Repair, ::testing::ValuesIn(kStates),
                         [](const auto &row) { return TestName(row.param.name); });

TEST(RepairRefusals, NeedsRootAndLeavesWhatItCannotMend) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    image.eraseBlockOf(5);
    nvsim::Device device(PhoneDescription(image));
    nvsim::RunOptions user;
    user.uid = device.unprivilegedUid();
    user.gid = device.craftGid();
    EXPECT_EQ(AfterBegin(device.call({kBegin, "repair"}, user).out),
              Log("NvKeep_Repair", "repair", "Not root, cannot repair\n") +
                  Result("repair", -1, "rewritten=0x0 notwhole=0x0 block0=0"));

    // A copy whose writes fail stays degraded, and says so.
    device.flash().faults[BlockOf(5)].eraseErrno = EIO;
    const std::string out = Calls(device, {"repair"});
    EXPECT_NE(out.find("The settings copy in partition 5 is still not whole\n"), std::string::npos) << out;
    EXPECT_NE(out.find(Result("repair", 1, "rewritten=0x0 notwhole=0x20 block0=0")), std::string::npos) << out;
}

// Each copy is read once for the base, and again only after its write: each
// failed read of a copy is told once, whether the base is composed from
// the copies or there is none to write.
TEST(RepairReads, EachCopyOnceBeforeItsWrite) {
    struct Row {
        const char *name;
        std::function<void(nvsim::FlashImage &)> damage;
    };
    const Row rows[] = {
        {"nothing sound", [](nvsim::FlashImage &image) { for (uint32_t p : {4u, 5u, 6u}) image.eraseBlockOf(p); }},
        {"composed",
         [](nvsim::FlashImage &image) {
             image.setSettingsRecord(4, 100, Damaged("x"));
             image.setSettingsRecord(5, 101, Damaged("y"));
             image.eraseBlockOf(6);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        nvsim::FlashImage image = nvsim::FlashImage::Standard();
        row.damage(image);
        nvsim::Device device(PhoneDescription(image));
        device.call({kBegin});
        const std::string out = Calls(device, {"repair"});
        for (uint32_t partition : {4u, 5u, 6u}) {
            const std::string line = "Flash_Partition_Read on partition " + std::to_string(partition) + " returns -2\n";
            EXPECT_EQ(Occurrences(out, line), 1u) << partition << "\n" << out;
        }
    }
}

// Cuts at every erase and program of a repair of a composed base: after
// the reboot every item and the raw region read as before, and a further
// repair leaves the store sound.
TEST(PowerLoss, Repair) {
    powercut::Case c;
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    image.setSettingsItem(4, 120, "only4");
    image.setSettingsItem(5, 130, "only5");
    image.setSettingsRecord(4, 130, Damaged("x"));
    image.setSettingsRecord(5, 120, Damaged("y"));
    image.eraseBlockOf(6);
    c.description = PhoneDescription(image);
    c.look = LookAtStore;
    c.operation = {{"repair"}};
    c.next = powercut::Operation{{"repair"}};
    c.afterNext = [](nvsim::Device &device) {
        const std::vector<uint8_t> flash = device.flashContent();
        for (uint32_t partition : {4u, 5u, 6u}) EXPECT_TRUE(CopyWhole(flash, partition)) << partition;
    };
    const powercut::Tally tally = powercut::Run(c);
    EXPECT_EQ(tally.tried, 3 * (1 + static_cast<int>(std::size(powercut::kPageCounts))) + 1)
        << "the repair erases and programs each of the three copies once";
    powercut::Report("repair", tally);
}

}  // namespace
