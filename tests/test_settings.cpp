// SPDX-License-Identifier: MIT
// The redundant settings blocks: loads from the first copy that reads
// correctly, commits to two copies, and the merge that repairs damaged
// clean records of the cache.
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include "flash_support.h"

using namespace flashtest;

namespace {

const std::string kRecover = "Bad checksum for clean cache item.  Recover\n";
const std::string kIgnored = "Bad checksum for dirty cache item. Ignored\n";
constexpr const char *kCachePath = "/dev/shm/libnvkeep_cache";

std::array<uint8_t, 32> Damaged(const std::string &text) {
    std::array<uint8_t, 32> record = nvtest::RecordBytes(text);
    record[3] ^= 0x20;
    return record;
}

// Flips a bit of an item's text in the shared region, as a stray write would.
void DamageCacheRecord(nvsim::Device &device, uint32_t item) {
    const std::string path = device.hostPath(kCachePath);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const auto itemsAt = static_cast<std::streamoff>(st.st_size) - 297 * 32;  // the records end the region
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(itemsAt + item * 32 + 27);
    char byte = 0;
    file.read(&byte, 1);
    byte = static_cast<char>(byte ^ 0x01);
    file.seekp(itemsAt + item * 32 + 27);
    file.write(&byte, 1);
}

std::vector<std::string> ItemReads(uint32_t first, uint32_t last) {
    std::vector<std::string> commands;
    for (uint32_t i = first; i < last; ++i) commands.push_back("read " + std::to_string(i));
    return commands;
}

}  // namespace

TEST(SettingsLoad, DamagedFirstCopyIsPassedOverAndRewrittenFromTheSecond) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    image.setSettingsItem(4, 120, "from4");
    image.setSettingsItem(5, 120, "from5");
    image.setSettingsItem(6, 120, "from6");
    image.setSettingsRecord(4, 105, Damaged("1"));
    nvsim::Device device(PhoneDescription(image));
    EXPECT_EQ(Calls(device, {"read 120", "read 105"}),
              Result("read 120", 0, "\"from5\"") + Result("read 105", 0, "\"1\""));

    const std::vector<uint8_t> before = device.flashContent();
    device.resetFlashCounters();
    device.clearFlashLog();
    EXPECT_EQ(Calls(device, {"writecommit 130 new"}),
              "Flash_Partition_Read on partition 4 returns -2\n" + Result("writecommit 130 new", 0));
    const std::vector<uint8_t> after = device.flashContent();

    // Base: partition 5, so 4 now holds 5's records with the new one.
    std::vector<uint8_t> expected = SettingsBlock(before, 5);
    const std::array<uint8_t, 32> record = nvtest::RecordBytes("new");
    std::copy(record.begin(), record.end(), expected.begin() + (130 - 100) * 32);
    EXPECT_EQ(SettingsBlock(after, 4), expected);
    EXPECT_EQ(SettingsBlock(after, 5), expected);
    EXPECT_EQ(SettingsBlock(after, 6), SettingsBlock(before, 6));
    EXPECT_EQ(device.flash().counters[BlockOf(6)].erases + device.flash().counters[BlockOf(6)].programs, 0u);
}

// A copy with a damaged record beyond the first 14 still reads, but is not
// whole: the load and the commit take the next whole copy. Only when no
// copy is whole does the first readable one serve, damage and all.
TEST(SettingsLoad, DamageBeyondTheCheckedRecordsSendsTheLoadToAWholeCopy) {
    // The first record after the checked ones, one in the middle, the last.
    for (uint32_t damaged : {114u, 150u, 162u}) {
        SCOPED_TRACE(damaged);
        nvsim::FlashImage image = nvsim::FlashImage::Standard();
        image.setSettingsItem(5, 145, "from5");
        image.setSettingsRecord(4, damaged, Damaged("0"));
        nvsim::Device device(PhoneDescription(image));
        EXPECT_EQ(Calls(device, {"read 145", "writecommit 120 x"}),
                  Result("read 145", 0, "\"from5\"") + Result("writecommit 120 x", 0));
        const std::vector<uint8_t> flash = device.flashContent();
        EXPECT_EQ(SettingsRecord(flash, 4, 145), SettingsRecord(flash, 5, 145));
        EXPECT_EQ(SettingsRecord(flash, 4, damaged), SettingsRecord(flash, 5, damaged));
    }
}

TEST(SettingsLoad, WithoutAWholeCopyTheFirstReadableIsLoaded) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    image.setSettingsItem(5, 145, "from5");
    for (uint32_t partition : {4u, 5u, 6u}) image.setSettingsRecord(partition, 150, Damaged("0"));
    nvsim::Device device(PhoneDescription(image));
    // The damaged record keeps the checksum of "0"; its text now reads "0\0\0 ".
    const std::array<uint8_t, 32> damaged = Damaged("0");
    const std::array<uint8_t, 32> asStored = nvtest::RecordBytes(std::string("0\0\0 ", 4));
    char message[80];
    snprintf(message, sizeof message, "Checksum mismatch, expected=0x%02x%02x%02x%02x, calculated=0x%02x%02x%02x%02x\n",
             damaged[31], damaged[30], damaged[29], damaged[28], asStored[31], asStored[30], asStored[29], asStored[28]);
    EXPECT_EQ(Calls(device, {"read 145", "read 150"}),
              Result("read 145", 0, "\"\"") + Log("RetrieveItem", "item", message) +
                  Log("ReadCache", "cache", "Failed to read item 150 from cache\n") + Result("read 150", -1, "\"\""));
}

// The base is the first copy that the second agrees with: two reads.
TEST(SettingsCommit, ReadsOneBaseAndWritesTwoCopies) {
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    device.call({kBegin});
    const std::vector<uint8_t> before = device.flashContent();
    device.resetFlashCounters();
    device.clearFlashLog();
    EXPECT_EQ(Calls(device, {"writecommit 120 x"}), Result("writecommit 120 x", 0));

    const std::vector<std::string> log = device.flashLog();
    EXPECT_EQ(BlockReads(log, BlockOf(4)), 1u);
    EXPECT_EQ(BlockReads(log, BlockOf(5)), 1u);
    EXPECT_EQ(BlockReads(log, BlockOf(6)), 0u);
    for (uint32_t block = 0; block < 64; ++block) {
        const uint32_t expected = block == BlockOf(4) || block == BlockOf(5) ? 1u : 0u;
        EXPECT_EQ(device.flash().counters[block].erases, expected) << block;
        EXPECT_EQ(device.flash().counters[block].programs, expected) << block;
    }
    // The raw region and its checksum ride along unchanged.
    const std::vector<uint8_t> after = device.flashContent();
    for (uint32_t partition : {4u, 5u}) {
        const std::vector<uint8_t> was = SettingsBlock(before, partition), is = SettingsBlock(after, partition);
        EXPECT_TRUE(std::equal(was.begin() + 2016, was.end(), is.begin() + 2016)) << partition;
        EXPECT_EQ(SettingsRecord(after, partition, 120), nvtest::RecordBytes("x"));
    }
}

// Which copies take a commit when writes fail (the write of a failing copy
// fails after its erase): the same as for the order 4, 5, 6, though the
// base copy 4 is written after 5.
TEST(SettingsCommit, WriteOutcomes) {
    struct Row {
        bool fail4, fail5, fail6;
        int result;
        bool new4, new5, new6;  // the copy holds the new value afterwards
    };
    const std::vector<Row> rows = {
        {false, false, false, 0, true, true, false}, {false, true, false, 0, true, false, true},
        {false, true, true, 0, true, false, false},  {true, false, false, 0, false, true, true},
        {true, false, true, 0, false, true, false},  {true, true, false, 0, false, false, true},
        {true, true, true, -1, false, false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "fail " << row.fail4 << row.fail5 << row.fail6);
        nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
        device.call({kBegin});
        const bool fails[] = {row.fail4, row.fail5, row.fail6};
        std::string text;
        for (uint32_t partition = 4; partition <= 6; ++partition) {
            if (!fails[partition - 4]) continue;
            device.flash().faults[BlockOf(partition)].writeErrno = EIO;
        }
        const std::string out = Calls(device, {"writecommit 120 x", "read 120"});
        // The base, partition 4, is written after partition 5, and after
        // 6 too when 5 fails.
        const std::vector<uint32_t> order = row.fail5 ? std::vector<uint32_t>{5, 6, 4} : std::vector<uint32_t>{5, 4, 6};
        for (uint32_t partition : order) {
            if (fails[partition - 4])
                text += "Flash_Partition_Write on partition " + std::to_string(partition) + " returns -2\n";
        }
        // A copy alone counts once a load would take it: the copies whose
        // program failed read as erased.
        const int taken = !row.fail4 + !row.fail5 + !row.fail6;
        for (uint32_t partition = 4; taken == 1 && partition <= 6; ++partition) {
            if (fails[partition - 4])
                text += "Flash_Partition_Read on partition " + std::to_string(partition) + " returns -2\n";
        }
        EXPECT_EQ(out, text + Result("writecommit 120 x", row.result) +
                           Result("read 120", row.result == 0 ? 0 : 1, "\"x\""));
        const std::vector<uint8_t> flash = device.flashContent();
        const bool holds[] = {row.new4, row.new5, row.new6};
        for (uint32_t partition = 4; partition <= 6; ++partition) {
            EXPECT_EQ(SettingsRecord(flash, partition, 120) == nvtest::RecordBytes("x"), holds[partition - 4])
                << partition;
        }
    }
}

// Copies that a load would refuse are not written: on an erased device a
// commit of item 100 alone fails, names the other records the load needs,
// writes nothing and keeps the range dirty.
TEST(SettingsCommit, ErasedDeviceNeedsTheCheckedRecordsFirst) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    for (uint32_t partition : {4u, 5u, 6u}) image.eraseBlockOf(partition);
    nvsim::Device device(PhoneDescription(image));
    device.call({kBegin});
    const std::vector<uint8_t> before = device.flashContent();
    const std::string out = Calls(device, {"writecommit 100 1", "read 100"});

    std::string tail;
    for (int i = 101; i <= 162; ++i) tail += kRecover;
    const char *names[] = {"NVKEEP_VALID1", "NVKEEP_VALID2", "NVKEEP_WRITABLEFS", "NVKEEP_SERIALLOADER", "ID_R4",
                           "P_R2", "NVKEEP_REQUIRE_SIGNATURE_CHECK", "ID_PTI", "NVKEEP_BAD_BLOCK_BOOTB1",
                           "NVKEEP_BAD_BLOCK_BOOTB2", "NVKEEP_BAD_BLOCK_RFS1", "NVKEEP_BAD_BLOCK_RFS2",
                           "NVKEEP_POE_SELECTION"};
    for (int i = 101; i <= 113; ++i) {
        tail += "Item " + std::to_string(i) + " (" + names[i - 101] +
                ") is damaged in every settings copy: write it, then commit\n";
    }
    tail += Result("writecommit 100 1", -1) + Result("read 100", 1, "\"1\"");
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_EQ(device.flashContent(), before);

    // With those written, the commit makes copies that read.
    std::vector<std::string> writes;
    for (int i = 101; i <= 113; ++i) writes.push_back("write " + std::to_string(i) + " 0");
    Calls(device, writes);
    EXPECT_NE(Calls(device, {"commit"}).find(Result("commit", 0)), std::string::npos);
    EXPECT_EQ(Calls(device, {"pread 4 2016"}), Result("pread 4 2016", 0));
}

// With no readable copy left, the cache's sound records go into the image:
// the items committed before stay committed.
TEST(SettingsCommit, NoReadableCopyKeepsCommittedItems) {
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    const std::vector<std::string> reads = ItemReads(100, 163);
    const std::string loaded = Calls(device, reads);

    std::vector<uint8_t> flash = device.flashContent();
    for (uint32_t partition : {4u, 5u, 6u}) {
        std::fill_n(flash.begin() + static_cast<std::ptrdiff_t>(size_t{BlockOf(partition)} * kBlock), kBlock, 0xFF);
    }
    device.setFlashContent(flash);
    EXPECT_EQ(Calls(device, {"writecommit 140 x"}), "Flash_Partition_Read on partition 4 returns -2\n"
                                                    "Flash_Partition_Read on partition 5 returns -2\n"
                                                    "Flash_Partition_Read on partition 6 returns -2\n" +
                                                        Result("writecommit 140 x", 0));

    device.reboot();
    std::string expected = loaded;
    const std::string was = Result("read 140", 0, "\"\"");
    ASSERT_NE(expected.find(was), std::string::npos);
    expected.replace(expected.find(was), was.size(), Result("read 140", 0, "\"x\""));
    EXPECT_EQ(Calls(device, reads), expected);
}

TEST(SettingsCommit, DamagedCacheRecords) {
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    ASSERT_EQ(Calls(device, {"write 130 dirty"}), Result("write 130 dirty", 0));
    const std::array<uint8_t, 32> flash130 = SettingsRecord(device.flashContent(), 4, 130);
    DamageCacheRecord(device, 130);  // dirty
    DamageCacheRecord(device, 140);  // clean
    // The dirty one stays out of the flash, the clean one is repaired from it.
    EXPECT_EQ(Calls(device, {"commit", "read 140"}),
              kIgnored + kRecover + Result("commit", 0) + Result("read 140", 0, "\"\""));
    EXPECT_EQ(SettingsRecord(device.flashContent(), 4, 130), flash130);
    EXPECT_EQ(SettingsRecord(device.flashContent(), 5, 130), flash130);
}

// Damage in all three copies, so that no copy is whole: each record and the
// raw region come from the first copy where they are sound, so the damage
// costs only what is damaged everywhere. A commit that would write copies
// a load refuses (a record of 100..113 damaged everywhere and not written
// anew) fails, names the item, writes nothing and keeps the range dirty;
// once the item is written, the commit goes through.
namespace {

struct AllCopiesCase {
    const char *title;
    std::function<void(nvsim::Device &)> damage;  // applied to partitions 4, 5 and 6
    std::vector<uint32_t> lost;                    // items that no copy holds sound
    bool rawLost;
};

void FlipInEveryCopy(nvsim::Device &device, uint32_t blockOffset) {
    std::vector<uint8_t> flash = device.flashContent();
    for (uint32_t partition : {4u, 5u, 6u}) flash[size_t{BlockOf(partition)} * kBlock + blockOffset] ^= 0x20;
    device.setFlashContent(flash);
}

// The probe's reads of 100..162 and of the whole raw region.
std::vector<std::string> LookCommands() {
    std::vector<std::string> commands = ItemReads(100, 163);
    commands.push_back("rawread 0 114656 /tmp/region");
    return commands;
}

struct Look {
    std::map<uint32_t, std::string> items;  // result lines of the items that read
    bool rawRead = false;
    std::string raw;
};

Look LookAt(nvsim::Device &device) {
    const std::string out = Calls(device, LookCommands());
    Look look;
    for (const std::string &line : Lines(out)) {
        unsigned index = 0;
        if (sscanf(line.c_str(), "= read %u ", &index) == 1 && line.find(" -> 0 ") != std::string::npos) {
            look.items[index] = line;
        }
    }
    look.rawRead = out.find(Result("rawread 0 114656 /tmp/region", 0)) != std::string::npos;
    if (look.rawRead) look.raw = device.readFile("/tmp/region");
    return look;
}

void PrintTo(const AllCopiesCase &c, std::ostream *out) { *out << c.title; }

class AllCopiesDamaged : public ::testing::TestWithParam<AllCopiesCase> {};

TEST_P(AllCopiesDamaged, CostsOnlyWhatIsDamagedEverywhere) {
    const AllCopiesCase &c = GetParam();
    Look sound;
    {
        nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
        sound = LookAt(device);
        ASSERT_EQ(sound.items.size(), 63u);
        ASSERT_TRUE(sound.rawRead);
    }
    auto expectLook = [&](const Look &seen, const std::map<uint32_t, std::string> &changed) {
        for (uint32_t i = 100; i < 163; ++i) {
            const bool lost = std::find(c.lost.begin(), c.lost.end(), i) != c.lost.end() && changed.count(i) == 0;
            if (lost) {
                EXPECT_EQ(seen.items.count(i), 0u) << i;
            } else {
                const std::string expected = changed.count(i) ? Result("read " + std::to_string(i), 0, Quoted(changed.at(i)))
                                                              : sound.items.at(i);
                EXPECT_EQ(seen.items.count(i) ? seen.items.at(i) : "unreadable", expected) << i;
            }
        }
        EXPECT_EQ(seen.rawRead, !c.rawLost);
        if (!c.rawLost) {
            EXPECT_TRUE(seen.raw == sound.raw);
        }
    };

    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    c.damage(device);
    expectLook(LookAt(device), {});

    // NVKEEP_RESERVED1 (147).
    const std::vector<uint8_t> before = device.flashContent();
    const std::string out = Calls(device, {"writecommit 147 keepme", "read 147"});
    uint32_t required = 0;
    for (uint32_t i : c.lost) required = required == 0 && i < 114 ? i : required;
    std::map<uint32_t, std::string> changed = {{147, "keepme"}};
    if (required != 0) {
        EXPECT_NE(out.find("Item " + std::to_string(required)), std::string::npos) << out;
        EXPECT_NE(out.find(Result("writecommit 147 keepme", -1) + Result("read 147", 1, "\"keepme\"")),
                  std::string::npos)
            << out;
        EXPECT_TRUE(device.flashContent() == before) << "nothing written";
        device.reboot();
        expectLook(LookAt(device), {});
        // Written anew, the item lets the commit through.
        EXPECT_NE(Calls(device, {"write " + std::to_string(required) + " 0", "write 147 keepme", "commit"})
                      .find(Result("commit", 0)),
                  std::string::npos);
        changed[required] = "0";
    } else {
        EXPECT_NE(out.find(Result("writecommit 147 keepme", 0) + Result("read 147", 0, "\"keepme\"")), std::string::npos)
            << out;
    }
    device.reboot();
    expectLook(LookAt(device), changed);
}

INSTANTIATE_TEST_SUITE_P(
    DamageInEveryCopy, AllCopiesDamaged,
    ::testing::Values(
        AllCopiesCase{"OneRecord", [](nvsim::Device &device) { FlipInEveryCopy(device, (150 - 100) * 32 + 3); }, {150},
                      false},
        AllCopiesCase{"ARecordAmongTheFirstOnes",
                      [](nvsim::Device &device) { FlipInEveryCopy(device, (103 - 100) * 32 + 3); }, {103}, false},
        AllCopiesCase{"ADifferentFirstRecordInEachCopy",
                      [](nvsim::Device &device) {
                          std::vector<uint8_t> flash = device.flashContent();
                          uint32_t item = 101;
                          for (uint32_t partition : {4u, 5u, 6u}) {
                              flash[size_t{BlockOf(partition)} * kBlock + (item++ - 100) * 32 + 3] ^= 0x20;
                          }
                          device.setFlashContent(flash);
                      },
                      {}, false},
        AllCopiesCase{"TheRawRegion", [](nvsim::Device &device) { FlipInEveryCopy(device, kRawOffset + 5000); }, {},
                      true},
        AllCopiesCase{"EccFailures",
                      [](nvsim::Device &device) {
                          for (uint32_t partition : {4u, 5u, 6u}) device.flash().tornPages[BlockOf(partition)] = 1;
                      },
                      {}, false}),
    [](const ::testing::TestParamInfo<AllCopiesCase> &param) { return std::string(param.param.title); });

}  // namespace

namespace {

// With no copy whole, each record comes from the first copy where it is
// sound: copy 4 failed its read on ECC but holds records 150 and 151
// sound, and a damaged raw region; 5 and 6 hold an older 150 and a damaged
// 151. A later commit of another item keeps both.
TEST(SettingsLoad, ComposedBaseKeepsTheSoundRecordsOfAnEarlierCopy) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    image.setSettingsItem(4, 150, "new150");
    image.setSettingsItem(4, 151, "new151");
    for (uint32_t partition : {5u, 6u}) {
        image.setSettingsItem(partition, 150, "old150");
        image.setSettingsRecord(partition, 151, Damaged("old151"));
    }
    nvsim::Device device(PhoneDescription(image));
    std::vector<uint8_t> flash = device.flashContent();
    flash[size_t{BlockOf(4)} * kBlock + kRawOffset + 7] ^= 0x01;
    device.setFlashContent(flash);
    device.flash().tornPages[BlockOf(4)] = 1;  // the page of the records fails its ECC
    const std::string out = Calls(device, {"read 150", "read 151", "writecommit 120 x"});
    EXPECT_NE(out.find(Result("read 150", 0, "\"new150\"") + Result("read 151", 0, "\"new151\"")), std::string::npos)
        << out;
    device.reboot();
    const std::string after = Calls(device, {"read 150", "read 151", "read 120"});
    EXPECT_NE(after.find(Result("read 150", 0, "\"new150\"") + Result("read 151", 0, "\"new151\"") +
                         Result("read 120", 0, "\"x\"")),
              std::string::npos)
        << after;
}

}  // namespace
