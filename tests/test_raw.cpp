// SPDX-License-Identifier: MIT
// The raw settings region: range checks, reads from the first intact copy,
// writes merged into the first readable copy with up to three bases, and
// the item records that ride along.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

#include <algorithm>

#include "flash_support.h"

using namespace flashtest;

namespace {

// Every raw region message comes from the nvkeep unit.
std::string Log(const std::string &function, const std::string &text) { return nvtest::Log(function, "nvkeep", text); }

// The refused calls log this text before returning -3. An offset of 114656 with size 0 still
// passes, while 114657 with size 0 does not, so the end of the region itself is a legal offset.
const std::string kInvalidRead = Log("NvKeep_Raw_Read", "Invalid offset and size\n");
const std::string kInvalidWrite = Log("NvKeep_Raw_Write_Commit", "Invalid offset and size\n");

// The two lines logged for one failed copy: the unlock error, then the -4 that the partition write
// returns. Error no. 1 is EPERM, so this text fits only faults set with unlockErrno = EPERM.
std::string UnlockFailed(uint32_t partition) {
    return "failed to unlock the block " + std::to_string(BlockOf(partition)) +
           ", error no. 1: Operation not permitted\nFlash_Partition_Write on partition " + std::to_string(partition) +
           " returns -4\n";
}

// Takes the region by value, so the caller's vector stays as it was and can still serve as the
// "before" image. The bytes must fit: offset + bytes.size() may not exceed the region's size, as
// std::copy does not check it.
std::vector<uint8_t> WithRange(std::vector<uint8_t> region, uint32_t offset, const std::vector<uint8_t> &bytes) {
    std::copy(bytes.begin(), bytes.end(), region.begin() + offset);
    return region;
}

// Reads the four bytes in host byte order; memcpy keeps this valid whatever the alignment of the
// offset. The block must reach at least to kRawChecksumOffset + 4.
uint32_t StoredChecksum(const std::vector<uint8_t> &block) {
    uint32_t value;
    std::memcpy(&value, block.data() + kRawChecksumOffset, 4);
    return value;
}

// The copy's region is intact: its checksum matches its bytes.
bool Intact(const std::vector<uint8_t> &flash, uint32_t partition) {
    // The checksum covers just the kRawSize bytes from kRawOffset, so damaged item records in the
    // same block do not change the answer.
    const std::vector<uint8_t> block = SettingsBlock(flash, partition);
    return StoredChecksum(block) == nvtest::Checksum(block.data() + kRawOffset, kRawSize);
}

// The hex dump expected after a failed read: every byte shows as "ee", so Ee(2) is "eeee". A read
// that fails must therefore not leave part of a copy's data in the output.
std::string Ee(size_t count) { return std::string(2 * count, 'e'); }

}  // namespace

// Ranges on both sides of the region's end, sums that wrap in 32 bits, and null buffers, for reads
// and writes alike.
TEST(RawRegion, ArgumentChecks) {
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    // Taken from partition 4 before any call, as the reference for the reads that must succeed.
    const std::vector<uint8_t> region = RawRegion(device.flashContent(), 4);
    struct Row {
        std::string command;
        std::string expected;
    };
    // At offset 114600 just 56 bytes fit; the 57th would end at 114657, one past the region's
    // 114656 bytes.
    const std::string fiftySeven = Hex(std::vector<uint8_t>(57, 0x5a));
    // 114652 + 4 ends exactly at 114656 and passes. 4294967295 + 1 wraps to 0 in 32 bits, as does
    // 1 + 4294967295 in the fill row, so a check that adds first and compares afterwards would let
    // them through. The null rows also carry bad ranges, yet expect the NULL message and -2: the
    // buffer is checked before the range, even for size 0.
    const std::vector<Row> rows = {
        {"rawread 0 4", Result("rawread 0 4", 0, Hex(region.data(), 4))},
        {"rawread 114652 4", Result("rawread 114652 4", 0, Hex(region.data() + 114652, 4))},
        {"rawread 114656 0", Result("rawread 114656 0", 0, "")},
        {"rawread 114600 57", kInvalidRead + Result("rawread 114600 57", -3, Ee(57))},
        {"rawread 114657 0", kInvalidRead + Result("rawread 114657 0", -3, "")},
        {"rawread 4294967295 1", kInvalidRead + Result("rawread 4294967295 1", -3, Ee(1))},
        {"rawread-null 4294967295 5", Log("NvKeep_Raw_Read", "Value of buffer is NULL\n") +
                                          Result("rawread-null 4294967295 5", -2)},
        {"rawwrite 114600 " + fiftySeven, kInvalidWrite + Result("rawwrite 114600 " + fiftySeven, -3)},
        {"rawwrite 4294967295 00", kInvalidWrite + Result("rawwrite 4294967295 00", -3)},
        {"rawwrite-fill 1 4294967295 0", kInvalidWrite + Result("rawwrite-fill 1 4294967295 0", -3)},
        {"rawwrite-null 114657 0", Log("NvKeep_Raw_Write_Commit", "Value of buffer is NULL\n") +
                                       Result("rawwrite-null 114657 0", -2)},
    };
    // The first call comes before the reset, so that the counters below hold only what the rows
    // themselves caused.
    device.call({kBegin});
    device.resetFlashCounters();
    for (const Row &row : rows) {
        EXPECT_EQ(Calls(device, {row.command}), row.expected);
    }
    // None of the refused calls erased or wrote anything.
    for (uint32_t partition : {4u, 5u, 6u}) EXPECT_EQ(device.flash().counters[BlockOf(partition)].programs, 0u);
}

TEST(RawRegion, WholeRegionRoundTrip) {
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    // The whole region, then a patterned piece at its very end.
    const std::vector<uint8_t> tail = Pattern(4096, 21);
    // The piece starts at 114656 - 4096 = 110560 and ends on the region's last byte. As the second
    // write covers only part of the region, the 90s before it must survive the merge.
    const std::string write = "rawwrite " + std::to_string(kRawSize - 4096) + " " + Hex(tail);
    EXPECT_EQ(Calls(device, {"rawwrite-fill 0 114656 90", write, "rawread 0 114656 /tmp/out"}),
              Result("rawwrite-fill 0 114656 90", 0) + Result(write, 0) + Result("rawread 0 114656 /tmp/out", 0));
    // One expected image serves both the read through the library and the direct look at the
    // flash, so an error shared by writing and reading back would still show.
    std::vector<uint8_t> expected(kRawSize, 90);
    std::copy(tail.begin(), tail.end(), expected.end() - 4096);
    EXPECT_EQ(Bytes(device.readFile("/tmp/out")), expected);
    const std::vector<uint8_t> flash = device.flashContent();
    EXPECT_EQ(RawRegion(flash, 4), expected);
    EXPECT_EQ(RawRegion(flash, 5), expected);
    EXPECT_TRUE(Intact(flash, 4));
    EXPECT_TRUE(Intact(flash, 5));
}

// Partition 4 can be read but its region fails the checksum. The read moves on to partition 5
// without logging anything, and the two patterns differ so that the bytes tell which copy was
// used.
TEST(RawRegion, ReadSkipsACopyWithAWrongChecksum) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    image.setRawRegion(4, Pattern(kRawSize, 22), false);
    image.setRawRegion(5, Pattern(kRawSize, 23));
    nvsim::Device device(PhoneDescription(image));
    EXPECT_EQ(Calls(device, {"rawread 100 8"}), Result("rawread 100 8", 0, Hex(Pattern(kRawSize, 23).data() + 100, 8)));
}

// Partitions 4 and 6 fail on the region checksum, which is silent; the erased partition 5 fails in
// the partition read, which logs -2. Even a read of zero bytes needs an intact copy: the range
// 114656, 0 is valid, yet the result is -1.
TEST(RawRegion, ReadWithoutAnIntactCopy) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    image.setRawRegion(4, Pattern(kRawSize, 24), false);
    image.eraseBlockOf(5);
    image.setRawRegion(6, Pattern(kRawSize, 25), false);
    nvsim::Device device(PhoneDescription(image));
    EXPECT_EQ(Calls(device, {"rawread 114656 0", "rawread 0 2"}),
              "Flash_Partition_Read on partition 5 returns -2\n= rawread 114656 0 -> -1 \n"
              "Flash_Partition_Read on partition 5 returns -2\n" +
                  Result("rawread 0 2", -1, Ee(2)));
}

// A read takes the region of the copy a commit would take as its base: the
// first whole one. A copy with damaged item records serves its region only
// when no copy is whole.
TEST(RawRegion, ReadPrefersAWholeCopy) {
    const std::vector<uint8_t> first = Pattern(kRawSize, 40), second = Pattern(kRawSize, 41);
    // Byte 31 belongs to the record's stored checksum, so the text stays "x" but no longer matches
    // it. Item 150 lies beyond the checked records 100 to 113, so the copy still reads and merely
    // stops being whole.
    std::array<uint8_t, 32> damaged = nvtest::RecordBytes("x");
    damaged[31] ^= 1;
    for (bool othersWhole : {true, false}) {
        SCOPED_TRACE(othersWhole ? "second copy whole" : "no copy whole");
        nvsim::FlashImage image = nvsim::FlashImage::Standard();
        image.setRawRegion(4, first);
        image.setRawRegion(5, second);
        image.setSettingsRecord(4, 150, damaged);
        // With the same damage in 5 and 6 no copy is better than another, and the first one,
        // partition 4, serves its region, whose own checksum is still right.
        if (!othersWhole) {
            image.setSettingsRecord(5, 150, damaged);
            image.setSettingsRecord(6, 150, damaged);
        }
        nvsim::Device device(PhoneDescription(image));
        EXPECT_EQ(Calls(device, {"rawread 0 4"}), Result("rawread 0 4", 0, Hex((othersWhole ? second : first).data(), 4)));
    }
}

// A damaged region is never the base while another copy has an intact one;
// when none has, the write takes it over byte for byte and says so, unless
// it covers the whole region.
TEST(RawRegion, WriteTakesItsBaseFromAnIntactRegion) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    const std::vector<uint8_t> damaged = Pattern(kRawSize, 26), intact = Pattern(kRawSize, 28);
    image.setRawRegion(4, damaged, false);
    image.setRawRegion(5, intact);
    nvsim::Device device(PhoneDescription(image));
    EXPECT_EQ(Calls(device, {"rawwrite 10 abcd"}), Result("rawwrite 10 abcd", 0));
    const std::vector<uint8_t> flash = device.flashContent();
    // Bytes 10 and 11 are new and the rest is partition 5's region. Both written copies must match
    // it, so partition 4's damaged bytes are gone.
    const std::vector<uint8_t> expected = WithRange(intact, 10, {0xab, 0xcd});
    EXPECT_EQ(RawRegion(flash, 4), expected);
    EXPECT_EQ(RawRegion(flash, 5), expected);
    EXPECT_TRUE(Intact(flash, 4));
}

TEST(RawRegion, WriteOverDamagedRegionsOnlySaysSo) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    const std::vector<uint8_t> damaged = Pattern(kRawSize, 26);
    for (uint32_t partition : {4u, 5u, 6u}) image.setRawRegion(partition, Pattern(kRawSize, partition), false);
    // Replaces the pattern the loop gave partition 4 with a known one, since the first copy is the
    // base when all three regions are damaged.
    image.setRawRegion(4, damaged, false);
    nvsim::Device device(PhoneDescription(image));
    // The -5 is not a refusal: the merged region is written all the same. The new copies get a
    // checksum over the carried bytes, so from then on they count as intact.
    EXPECT_EQ(Calls(device, {"rawwrite 10 abcd"}),
              Log("NvKeep_Raw_Write_Commit", "nvkeep",
                  "Raw region damaged in every copy; the bytes outside the range were carried over as they stood\n") +
                  Result("rawwrite 10 abcd", -5));
    std::vector<uint8_t> flash = device.flashContent();
    EXPECT_EQ(RawRegion(flash, 4), WithRange(damaged, 10, {0xab, 0xcd}));
    EXPECT_TRUE(Intact(flash, 5));

    // A write of the whole region carries nothing over.
    EXPECT_EQ(Calls(device, {"rawwrite-fill 0 114656 7"}), Result("rawwrite-fill 0 114656 7", 0));
}

TEST(RawRegion, WriteOfNothingRewritesTwoCopies) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    // Copy 6 agrees with 4, so 4 is the base; 5 differs.
    image.setRawRegion(4, Pattern(kRawSize, 27));
    image.setRawRegion(6, Pattern(kRawSize, 27));
    nvsim::Device device(PhoneDescription(image));
    device.call({kBegin});
    const std::vector<uint8_t> before = device.flashContent();
    device.resetFlashCounters();
    EXPECT_EQ(Calls(device, {"rawwrite-fill 114656 0 0"}), Result("rawwrite-fill 114656 0 0", 0));
    const std::vector<uint8_t> after = device.flashContent();
    EXPECT_EQ(device.flash().counters[BlockOf(4)].programs, 1u);
    EXPECT_EQ(device.flash().counters[BlockOf(5)].programs, 1u);
    EXPECT_EQ(device.flash().counters[BlockOf(6)].programs, 0u);
    EXPECT_EQ(RawRegion(after, 5), RawRegion(before, 4));
    EXPECT_TRUE(Intact(after, 5));
    EXPECT_EQ(SettingsBlock(after, 6), SettingsBlock(before, 6));
}

TEST(RawRegion, WriteWithoutAReadableCopyWritesNothing) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    for (uint32_t partition : {4u, 5u, 6u}) image.eraseBlockOf(partition);
    nvsim::Device device(PhoneDescription(image));
    device.call({kBegin});
    const std::vector<uint8_t> before = device.flashContent();
    // Each copy is read once, also for the base made record by record, and
    // none holds a sound record.
    const std::string unreadable = "Flash_Partition_Read on partition 4 returns -2\n"
                                   "Flash_Partition_Read on partition 5 returns -2\n"
                                   "Flash_Partition_Read on partition 6 returns -2\n";
    EXPECT_EQ(Calls(device, {"rawwrite 0 01"}), unreadable + Result("rawwrite 0 01", -1));
    EXPECT_EQ(device.flashContent(), before);
}

// No copy reads (a page of each fails its ECC), so the base is made record
// by record from the bytes of the one read of each copy, and written.
TEST(RawRegion, ComposedBaseReadsEachCopyOnce) {
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    device.call({kBegin});
    for (uint32_t partition : {4u, 5u, 6u}) device.flash().tornPages[BlockOf(partition)] |= uint64_t{1} << 40;
    const std::string out = Calls(device, {"rawwrite 0 01"});
    EXPECT_NE(out.find(Result("rawwrite 0 01", 0)), std::string::npos) << out;
    for (uint32_t partition : {4u, 5u, 6u}) {
        const std::string line = "Flash_Partition_Read on partition " + std::to_string(partition) + " returns -1\n";
        EXPECT_EQ(Occurrences(out, line), 1u) << partition << "\n" << out;
    }
}

TEST(RawRegion, ThreePassesAtMost) {
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    device.call({kBegin});
    for (uint32_t partition : {4u, 5u, 6u}) device.flash().faults[BlockOf(partition)].unlockErrno = EPERM;
    device.clearFlashLog();
    // A pass writes its base last while the other copies fail: from base 4
    // the order is 5, 6, 4, from base 5 it is 4, 6, 5.
    EXPECT_EQ(Calls(device, {"rawwrite 0 01"}),
              UnlockFailed(5) + UnlockFailed(6) + UnlockFailed(4) + UnlockFailed(4) + UnlockFailed(6) +
                  UnlockFailed(5) + UnlockFailed(4) + UnlockFailed(5) + UnlockFailed(6) + Result("rawwrite 0 01", -1));
    // Copy 5 is read to find the first base (it agrees with 4), then as the second.
    const std::vector<std::string> log = device.flashLog();
    for (uint32_t partition : {4u, 5u, 6u}) {
        EXPECT_EQ(BlockReads(log, BlockOf(partition)), partition == 5 ? 2u : 1u) << partition;
    }
    EXPECT_EQ(CountLog(log, "unlock"), 9u);
}

// The writes from base 4 all fail; partition 5 still reads, so the bytes
// are merged into its image and written again.
TEST(RawRegion, SecondPassTakesTheNextCopyAsBase) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    image.setSettingsItem(5, 145, "from5");
    image.setRawRegion(5, Pattern(kRawSize, 28));
    nvsim::Device device(PhoneDescription(image));
    device.call({kBegin});
    const std::vector<uint8_t> before = device.flashContent();
    nvsim::FlashControlBlock &control = device.flash();
    for (uint32_t partition : {4u, 5u, 6u}) control.faults[BlockOf(partition)].unlockErrno = EPERM;
    // Partition 5 reads slowly, which leaves time to lift the faults once
    // the first pass has met them.
    control.faults[BlockOf(5)].shortRead = 16;
    device.clearFlashLog();

    nvsim::Process process = device.startCall({kBegin, "rawwrite 100 abcdef"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (CountLog(device.flashLog(), "unlock") < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (uint32_t partition : {4u, 5u, 6u}) nvsim::StoreField(control.faults[BlockOf(partition)].unlockErrno, 0);
    const nvsim::RunResult result = device.wait(process);
    control.faults[BlockOf(5)].shortRead = 0;

    ASSERT_EQ(CountLog(device.flashLog(), "unlock"), 5u) << "the faults were lifted too late";
    EXPECT_EQ(AfterBegin(result.out),
              UnlockFailed(5) + UnlockFailed(6) + UnlockFailed(4) + Result("rawwrite 100 abcdef", 0));
    std::vector<uint8_t> expected = SettingsBlock(before, 5);
    std::copy_n(std::vector<uint8_t>{0xab, 0xcd, 0xef}.begin(), 3, expected.begin() + kRawOffset + 100);
    const uint32_t checksum = nvtest::Checksum(expected.data() + kRawOffset, kRawSize);
    std::memcpy(expected.data() + kRawChecksumOffset, &checksum, 4);
    const std::vector<uint8_t> after = device.flashContent();
    EXPECT_EQ(SettingsBlock(after, 4), expected);
    EXPECT_EQ(SettingsBlock(after, 5), expected);
    EXPECT_EQ(SettingsBlock(after, 6), SettingsBlock(before, 6));
}

// The raw write takes its records from the flash base and not from the cache. Item 140 therefore
// keeps its old record in both copies, and its read still returns 1, for a value not yet
// committed.
TEST(RawRegion, ItemRecordsComeFromTheBaseAndDirtyItemsStayDirty) {
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    const std::array<uint8_t, 32> old = SettingsRecord(device.flashContent(), 4, 140);
    EXPECT_EQ(Calls(device, {"write 140 pending", "rawwrite 0 77", "read 140"}),
              Result("write 140 pending", 0) + Result("rawwrite 0 77", 0) + Result("read 140", 1, "\"pending\""));
    for (uint32_t partition : {4u, 5u}) EXPECT_EQ(SettingsRecord(device.flashContent(), partition, 140), old);

    // The item commit that follows carries the raw bytes over.
    EXPECT_EQ(Calls(device, {"commit", "read 140", "rawread 0 1"}),
              Result("commit", 0) + Result("read 140", 0, "\"pending\"") + Result("rawread 0 1", 0, "77"));
    EXPECT_EQ(SettingsRecord(device.flashContent(), 4, 140), nvtest::RecordBytes("pending"));
}

TEST(RawRegion, ProcessWithoutCache) {
    nvsim::DeviceDescription description = PhoneDescription(nvsim::FlashImage::Standard());
    description.craftGroup = false;  // no process gets the shared region
    nvsim::Device device(description);
    // Both images are taken before the calls: the region to check the read, the whole flash to
    // show that the refused write changed nothing.
    const std::vector<uint8_t> region = RawRegion(device.flashContent(), 4);
    const std::vector<uint8_t> before = device.flashContent();
    const std::string noCache = "No cache\n";
    // Reads go on without the lock; a write cannot keep other writers away
    // and is refused.
    EXPECT_EQ(Calls(device, {"rawread 0 2", "rawwrite 0 01"}),
              "libnvkeep (line N of ReadLock in cache): No cache\n"
              "libnvkeep (line N of Unlock in cache): No cache\n" +
                  Result("rawread 0 2", 0, Hex(region.data(), 2)) +
                  "libnvkeep (line N of WriteLock in cache): No cache\n" + Result("rawwrite 0 01", -1));
    EXPECT_EQ(device.flashContent(), before);
}
