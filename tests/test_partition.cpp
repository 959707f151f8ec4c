// SPDX-License-Identifier: MIT
// The partition table and partition read and write: the table's calls, the
// record rules of the images, the settings check, and the walk of the image
// pair around blocks that cannot be used.
#include <algorithm>
#include <cerrno>

#include "flash_support.h"

using namespace flashtest;

namespace {

// Expected output of a partition call that fails: the library's own line with the call, partition
// and result, followed by the probe's result line for the command. Text printed earlier, such as a
// refusal, has to be put in front by the caller.
std::string Failed(const char *call, uint32_t partition, int result, const std::string &command) {
    return std::string(call) + " on partition " + std::to_string(partition) + " returns " + std::to_string(result) +
           "\n" + Result(command, result);
}

// The default result of -1 covers the failures of image records and lengths; a settings block that
// fails its check gives -2, so such rows pass their result explicitly.
std::string ReadFailed(uint32_t partition, const std::string &command, int result = -1) {
    return Failed("Flash_Partition_Read", partition, result, command);
}

// The standard flash with its partition table changed by arrange.
template <typename Arrange>
nvsim::FlashImage StandardWithTable(Arrange arrange) {
    // The arrangement is made on a local layout, so it takes effect in the flash bytes through the
    // writePartitionTable call that follows it.
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    nvsim::PartitionLayout layout = image.layout();
    arrange(layout);
    image.writePartitionTable(layout);
    return image;
}

// Stores the word in host byte order with memcpy, so the position needs no alignment. Nothing is
// checked: the caller must keep all four bytes inside the vector.
void PutWord(std::vector<uint8_t> &bytes, size_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }

// The output of each command of a call: its text and its result line.
std::vector<std::string> PerCommand(const std::string &out) {
    // The list starts with one open entry that gathers lines. A line beginning with "= " closes
    // the entry and opens the next, so a refusal text followed by its result line ends up in the
    // same string.
    std::vector<std::string> outputs(1);
    for (const std::string &line : Lines(out)) {
        outputs.back() += line;
        if (line.rfind("= ", 0) == 0) outputs.emplace_back();
    }
    // Drops the entry left open after the last result line. After a complete run it is empty; if
    // the output stopped in the middle of a command, its text is lost here and the list comes out
    // one short, which the size check of the caller catches.
    outputs.pop_back();
    return outputs;
}

}  // namespace

TEST(PartitionTable, ShowPrintsTenLines) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    nvsim::PartitionLayout layout = image.layout();
    layout[9] = {0xAB0000, 3 * kBlock + 5};  // not a whole number of blocks
    image.writePartitionTable(layout);
    nvsim::Device device(PhoneDescription(image));
    // Offsets are printed in hex without a prefix and sizes in decimal. The block count is rounded
    // down: 393221 / 131072 is 3 with 5 left over, so entry 9 shows 3 blocks.
    EXPECT_EQ(Calls(device, {"pshow"}),
              "partition 0: offset=0, size=131072 (1 blocks)\n"
              "partition 1: offset=20000, size=131072 (1 blocks)\n"
              "partition 2: offset=40000, size=131072 (1 blocks)\n"
              "partition 3: offset=60000, size=131072 (1 blocks)\n"
              "partition 4: offset=80000, size=131072 (1 blocks)\n"
              "partition 5: offset=a0000, size=131072 (1 blocks)\n"
              "partition 6: offset=c0000, size=131072 (1 blocks)\n"
              "partition 7: offset=100000, size=2097152 (16 blocks)\n"
              "partition 8: offset=300000, size=2097152 (16 blocks)\n"
              "partition 9: offset=ab0000, size=393221 (3 blocks)\n" +
                  Result("pshow", 0));
}

TEST(PartitionTable, GetTableCopiesTheEntries) {
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    const std::string out = Calls(device, {"ptable"});
    // The pairs follow the result on the same line, as offset:size in hex. Partition 7 at 0x100000
    // with 16 blocks of 0x20000 bytes therefore appears as 100000:200000.
    EXPECT_EQ(out.rfind("= ptable -> 0 ", 0), 0u) << out;
    EXPECT_NE(out.find("100000:200000"), std::string::npos) << out;  // partition 7
    EXPECT_NE(out.find("a0000:20000"), std::string::npos) << out;    // partition 5
}

TEST(PartitionTable, GetTableAfterFailedLoadGivesZeros) {
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard(), {}, "nand0\n"));
    const std::string out = Calls(device, {"ptable"});
    // This is an assertion that stops the test because the substr below skips exactly this prefix;
    // on a shorter output it would throw.
    ASSERT_EQ(out.rfind("Cannot init MTD.\n= ptable -> -1 ", 0), 0u) << out;
    // Ten pairs, every digit a zero.
    const std::string pairs = out.substr(std::string("Cannot init MTD.\n= ptable -> -1 ").size());
    // Counting the colons proves that ten pairs were printed. Without it an empty string would
    // pass the next check, which only looks for characters other than zeros and separators.
    EXPECT_EQ(std::count(pairs.begin(), pairs.end(), ':'), 10) << pairs;
    EXPECT_EQ(pairs.find_first_not_of("0:,x\n"), std::string::npos) << pairs;
}

TEST(PartitionTable, BadFirstBlockFailsWithoutText) {
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard(), {0}));
    // The table lies in block 0, so a bad first block leaves nothing to load. The show after the
    // failed load must fail too, and not print an empty table.
    EXPECT_EQ(Calls(device, {"pload", "pshow"}), Result("pload", -1) + Result("pshow", -1));
}

TEST(PartitionTable, SecondLoadDoesNotTouchTheFlash) {
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    device.call({kBegin});  // the creator, which loads the items
    // Clears away what the creator's run read, so that the log below holds the reads of the two
    // loads alone. One pass over block 0 for two commands shows that the second load used the
    // table already in memory.
    device.clearFlashLog();
    EXPECT_EQ(Calls(device, {"pload", "pload"}), Result("pload", 0) + Result("pload", 0));
    EXPECT_EQ(device.flashLog(), (std::vector<std::string>{"getinfo", "badblock 0", "eccstats", "read 0 80", "eccstats"}));

    // Cleared again so that an empty log after pinit means that this call by itself reads no
    // flash.
    device.clearFlashLog();
    EXPECT_EQ(Calls(device, {"pinit"}), Result("pinit", 0));
    EXPECT_TRUE(device.flashLog().empty());
}

// Every entry of the table, however placed, is read as it stands: from the
// start of the block that holds its offset, up to the next entry's offset
// for the pair, with the device's answers beyond the flash. A write is
// refused, before anything is erased, only where its erase would reach
// flash that its entry does not claim; both partitions of an overlapping
// pair are refused, and no other. Each row compares the whole flash after
// the write with what the write should have left.
TEST(PartitionTable, EntriesReadAsTheyStandAndWrittenOnlyInside) {
    const std::string checkFailed = "failed to check bad memory blocks, error no. 22: Invalid argument\n";
    // 65 * 131072 is 8519680, one block past the start of the missing block 64, since the flash
    // ends at 8388608. An offset of exactly 64 blocks takes the other path: the bad block query
    // answers EINVAL, and the text is checkFailed instead.
    const std::string beyondBlock65 = "block range 8519680 is out of the maximum range 8388608 bytes.\n";
    struct Row {
        const char *name;
        uint32_t partition;
        // Gets the image as well as the table, because a row may have to move block contents to
        // match its entry. It is a plain function pointer, so the lambdas of the rows cannot
        // capture anything.
        void (*arrange)(nvsim::FlashImage &, nvsim::PartitionLayout &);
        std::string load;  // what loading the library printed
        std::string read;  // the command, then its output before the result line, then its result
        std::string readText;
        int readResult;
        std::string write;
        std::string writeText;
        int writeResult;
        std::vector<uint32_t> written;  // blocks that take the file's blocks in turn
        // Lists refusals by the table check alone. A write that the device turns down, as in the
        // two rows at and beyond the flash end with result -5, does not count, so their lists are
        // empty.
        std::vector<uint32_t> refused;  // partitions whose writes are refused
    };
    const std::vector<Row> rows = {
        {"aligned", 5, [](nvsim::FlashImage &, nvsim::PartitionLayout &) {}, "", "pread 5 131072", "", 0,
         "pwrite 5 131072 /tmp/block", "", 0, {BlockOf(5)}, {}},
        {"unaligned start", 5,
         [](nvsim::FlashImage &image, nvsim::PartitionLayout &l) {
             // Block 57 holds a copy of the settings block; the entry points into it.
             l[5].offset = 57 * kBlock + kBlock / 4;
             // The entry points 32768 bytes into block 57, yet the read begins at the start of
             // that block. It passes the settings check because a whole sound copy lies there,
             // while the write is refused for the same offset.
             std::copy_n(image.bytes().begin() + BlockOf(5) * kBlock, kBlock, image.bytes().begin() + 57 * kBlock);
         },
         "", "pread 5 131072", "", 0, "pwrite 5 131072 /tmp/block",
         "partition 5 refused: not aligned to erase blocks\n", -1, {}, {5}},
        {"unaligned end", 8, [](nvsim::FlashImage &, nvsim::PartitionLayout &l) { l[9].offset += 2048; }, "",
         "pread 8 1048576", "", 0, "pwrite 8 131072 /tmp/block", "partition 8 refused: not aligned to erase blocks\n",
         -1, {}, {8}},
        {"beyond the flash", 4, [](nvsim::FlashImage &, nvsim::PartitionLayout &l) { l[4].offset = 65 * kBlock; },
         beyondBlock65 + "Flash_Partition_Read on partition 4 returns -1\n", "pread 4 131072", beyondBlock65, -1,
         "pwrite 4 131072 /tmp/block", beyondBlock65, -5, {}, {}},
        {"pair running beyond the flash", 8,
         [](nvsim::FlashImage &, nvsim::PartitionLayout &l) {
             // With the next entry at block 66 the partition claims blocks 62 to 65, but the flash
             // ends after 63. The first two blocks of the four-block write land, 64 answers EINVAL
             // and 65 is out of range, so the walk runs out and returns -1 with two blocks already
             // written.
             l[8].offset = 62 * kBlock;
             l[9].offset = 66 * kBlock;
         },
         "", "pread 8 524288", checkFailed + beyondBlock65, -1, "pwrite 8 524288 /tmp/block",
         checkFailed + beyondBlock65, -1, {62, 63}, {}},
        {"at the flash end", 4, [](nvsim::FlashImage &, nvsim::PartitionLayout &l) { l[4].offset = 64 * kBlock; },
         checkFailed + "Flash_Partition_Read on partition 4 returns -1\n", "pread 4 131072", checkFailed, -1,
         "pwrite 4 131072 /tmp/block", checkFailed, -5, {}, {}},
        {"overlapping 0", 6, [](nvsim::FlashImage &, nvsim::PartitionLayout &l) { l[6].offset = 0; }, "",
         "pread 6 131072", "", -2, "pwrite 6 131072 /tmp/block", "partition 6 refused: overlaps partition 0\n", -1,
         {}, {0, 6}},
        {"overlapping 5", 2, [](nvsim::FlashImage &, nvsim::PartitionLayout &l) { l[2].offset = l[5].offset; }, "",
         "pread 2 131072", "", -1, "pwrite 2 131072 /tmp/block", "partition 2 refused: overlaps partition 5\n", -1,
         {}, {2, 5}},
        {"backwards", 7, [](nvsim::FlashImage &, nvsim::PartitionLayout &l) { l[7].offset = l[8].offset + kBlock; },
         "", "pread 7 1048576", "", -1, "pwrite 7 131072 /tmp/block", "partition 7 refused: ends before it begins\n",
         -1, {}, {7, 8}},
        {"unaligned and backwards", 7,
         [](nvsim::FlashImage &, nvsim::PartitionLayout &l) { l[7].offset = l[8].offset + kBlock + 2048; }, "",
         "pread 7 1048576", "", -1, "pwrite 7 131072 /tmp/block", "partition 7 refused: ends before it begins\n",
         -1, {}, {7, 8}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        nvsim::FlashImage image = nvsim::FlashImage::Standard();
        nvsim::PartitionLayout layout = image.layout();
        row.arrange(image, layout);
        image.writePartitionTable(layout);
        nvsim::Device device(PhoneDescription(image));
        // Four blocks, the length of the longest write in the rows (524288 bytes); the shorter
        // writes use the start of the file.
        const std::vector<uint8_t> data = Pattern(4 * kBlock, 4);
        device.writeFile("/tmp/block", Bytes(data));
        // Loading is checked in a call of its own, so the text it prints for a bad entry is told
        // apart from the text of the read and the write. The snapshot is taken afterwards and so
        // is the state that the write meets.
        EXPECT_EQ(device.call({kBegin}).out, row.load + Result(kBegin, 0));
        const std::vector<uint8_t> before = device.flashContent();

        const std::string readOut = row.readResult == 0 ? Result(row.read, 0)
                                                        : ReadFailed(row.partition, row.read, row.readResult);
        EXPECT_EQ(Calls(device, {row.read}), row.readText + readOut);
        const std::string writeOut = row.writeResult == 0
                                         ? Result(row.write, 0)
                                         : Failed("Flash_Partition_Write", row.partition, row.writeResult, row.write);
        EXPECT_EQ(Calls(device, {row.write}), row.writeText + writeOut);
        // Starts from the content before the write and takes over just the blocks the row lists.
        // An erase or write that strays into another block therefore shows up as a difference, and
        // so does a refused write that erased first.
        std::vector<uint8_t> expected = before;
        for (size_t i = 0; i < row.written.size(); ++i) {
            std::copy_n(data.begin() + i * kBlock, kBlock, expected.begin() + size_t{row.written[i]} * kBlock);
        }
        // Compared as a bool so that a mismatch does not make the test framework print the
        // contents of both vectors.
        EXPECT_EQ(device.flashContent() == expected, true) << "the flash holds more or less than the write";

        // Exactly the partitions of the row refuse writes (in one process:
        // the first write may overwrite the table in the flash).
        std::vector<std::string> writes;
        // Entry 9 is left out since it is no partition: its offset serves as the end of partition
        // 8.
        for (uint32_t p = 0; p < 9; ++p) writes.push_back("pwrite " + std::to_string(p) + " 131072 /tmp/block");
        const std::vector<std::string> outputs = PerCommand(Calls(device, writes));
        // Stops the test on a mismatch, because the loop below indexes outputs by partition
        // number.
        ASSERT_EQ(outputs.size(), writes.size());
        for (uint32_t p = 0; p < 9; ++p) {
            const bool refused = std::find(row.refused.begin(), row.refused.end(), p) != row.refused.end();
            // The refusal must be the first text of the partition's own output. The comparison
            // works both ways: a listed partition that is let through fails, and so does an
            // unlisted one that is refused, while other write errors are not looked at.
            EXPECT_EQ(outputs[p].find("partition " + std::to_string(p) + " refused: ") == 0, refused)
                << p << ": " << outputs[p];
        }
    }
}

// What reads the flash answers on a table with a bad entry exactly as on a
// sound one, wherever it does not read the bad entry's partition itself:
// the load, the image records, the versions, the items of both flash tiers.
TEST(PartitionTable, ABadEntryTakesNoReadOfTheOthers) {
    const std::vector<std::string> reads = {"read 100", "read 150", "read 202", "read 292", "meta 1 12",
                                            "meta 7 16", "meta 8 16",  "version 0 64", "version 1 64",
                                            "version 2 64", "version 3 64", "version 4 64", "version 5 64",
                                            "pread 0 16", "pread 4 2016", "pread 7 1048576"};
    // Runs the same commands on a fresh device for each image. The output of loading is part of
    // the answer, so even a message printed at load makes a bad table differ from the sound one.
    const auto answers = [&reads](const nvsim::FlashImage &image) {
        nvsim::Device device(PhoneDescription(image));
        return device.call({kBegin}).out + Calls(device, reads);
    };
    // The answers of the standard table serve as the expected text, so a row needs no strings of
    // its own.
    const std::string sound = answers(nvsim::FlashImage::Standard());
    struct Row {
        const char *name;
        void (*arrange)(nvsim::PartitionLayout &);
    };
    // The entry moved inside pair image 0 lands at 0x100000 + 3 * 0x20000 = 0x160000, in block 11.
    // Partition 7 must still read whole, since its end comes from entry 8 and not from whichever
    // entry starts next in the flash.
    const std::vector<Row> rows = {
        {"3 overlapping 0", [](nvsim::PartitionLayout &l) { l[3].offset = 0; }},
        {"2 overlapping 5", [](nvsim::PartitionLayout &l) { l[2].offset = l[5].offset; }},
        {"6 inside pair image 0", [](nvsim::PartitionLayout &l) { l[6].offset = l[7].offset + 3 * kBlock; }},
        {"pair image 1 ending inside a block", [](nvsim::PartitionLayout &l) { l[9].offset += 2048; }},
        {"6 unaligned", [](nvsim::PartitionLayout &l) { l[6].offset += 100; }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const nvsim::FlashImage image = StandardWithTable(row.arrange);
        EXPECT_EQ(answers(image), sound);
    }
}

// A commit writes the settings copies as a set: when the table refuses any
// of them, or places them out of order, no copy is written. The table of a
// damaged flash: 4 and 5 unaligned, 6 on the first block of pair image 1,
// 7 backwards and 8 unaligned. Without the set rule the commit went onto 6,
// over image 1.
TEST(PartitionTable, CommitsRefusedWhenAnEntryTheyNeedIs) {
    struct Row {
        const char *name;
        void (*arrange)(nvsim::PartitionLayout &);
        std::vector<std::string> commands;
        std::string out;
    };
    const std::string refused4 = "partition 4 refused: not aligned to erase blocks\n";
    // Swapping the two entries puts 5 at 0xc0000 and 6 at 0xa0000. Both stay aligned and apart
    // from the others, so the order of the copies is the sole ground for refusing them.
    const std::string order = "partition 6 refused: it begins before partition 5\n";
    // The first two rows try both ways into the settings copies, an item commit and a raw write,
    // and each must stop with -1. Item 250 belongs to the factory area in partition 0, where the
    // commit also prints the line of the failed partition write and returns -2.
    const std::vector<Row> rows = {
        {"damaged table",
         [](nvsim::PartitionLayout &l) {
             // Entry 4 moves from 0x80000 to 0x81000. As the first entry refused it is also the
             // one named in the output, although 5, 7 and 8 are bad as well.
             l[4].offset += 4096;
             l[5].offset += 4096;
             l[6].offset = 0x300000;
             l[7].offset = 0x500000;
             l[8].offset = 0x30ffff;
         },
         {"writecommit 101 0", "rawwrite 0 00"},
         refused4 + Result("writecommit 101 0", -1) + refused4 + Result("rawwrite 0 00", -1)},
        {"copies out of order",
         [](nvsim::PartitionLayout &l) { std::swap(l[5].offset, l[6].offset); },
         {"writecommit 101 0", "rawwrite 0 00"},
         order + Result("writecommit 101 0", -1) + order + Result("rawwrite 0 00", -1)},
        {"factory block overlapped", [](nvsim::PartitionLayout &l) { l[3].offset = 0; },
         {"writecommit 250 X"},
         "partition 0 refused: overlaps partition 3\nFlash_Partition_Write on partition 0 returns -1\n" +
             Result("writecommit 250 X", -2)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const nvsim::FlashImage image = StandardWithTable(row.arrange);
        nvsim::Device device(PhoneDescription(image));
        // Loading on such a table succeeds without text; the refusal comes with the commit. The
        // snapshot follows the load, so the comparison at the end covers the commit commands
        // alone.
        EXPECT_EQ(device.call({kBegin}).out, Result(kBegin, 0));
        const std::vector<uint8_t> before = device.flashContent();
        EXPECT_EQ(Calls(device, row.commands), row.out);
        EXPECT_EQ(device.flashContent() == before, true) << "nothing was erased or written";
    }
}

TEST(PartitionRead, PartitionNumberAboveEight) {
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    device.writeFile("/tmp/block", Bytes(Pattern(kBlock, 4)));
    device.call({kBegin});
    const std::vector<uint8_t> before = device.flashContent();
    device.clearFlashLog();
    // 9 is the first number refused, although the table has an entry 9, because that entry merely
    // marks where partition 8 ends. Reads and writes both return -1 without touching a block of
    // their own.
    EXPECT_EQ(Calls(device, {"pread 9 131072", "pread 4294967295 131072", "pwrite 9 131072 /tmp/block",
                           "pwrite 100 131072 /tmp/block"}),
              ReadFailed(9, "pread 9 131072") +
                  // The line prints the number as a signed int.
                  "Flash_Partition_Read on partition -1 returns -1\n" + Result("pread 4294967295 131072", -1) +
                  Failed("Flash_Partition_Write", 9, -1, "pwrite 9 131072 /tmp/block") +
                  Failed("Flash_Partition_Write", 100, -1, "pwrite 100 131072 /tmp/block"));
    // Only the table was read.
    EXPECT_EQ(device.flashLog(), (std::vector<std::string>{"getinfo", "badblock 0", "eccstats", "read 0 80", "eccstats"}));
    EXPECT_EQ(device.flashContent(), before);
}

// The record rules, applied to a single-block copy (partition 1) and to an
// image of the pair (partition 7).
TEST(PartitionRead, RecordRules) {
    // Zero can mark "no patch" because the row for a record of length 0 builds it through
    // recordLength and does not patch it.
    constexpr uint32_t kNoPatch = 0;
    struct Row {
        const char *name;
        uint32_t recordLength;
        int32_t kind;  // -1: the right one
        nvsim::ImageFault fault;
        // 64 bits wide so that -1, for no override, stays distinct from the stored value
        // 0xFFFFFFFF.
        int64_t dataLengthSingle, dataLengthPair;  // -1: the data's own
        uint32_t patchedRecordLength;              // stored after building (kNoPatch: none)
        int single, pair;
    };
    // The lengths probe both ends and the step: 136 and 284 are the multiples of four just outside
    // 140 to 280, while 139 and 142 are no multiples of four. 4294967292 is a multiple of four
    // too, and would be -4 in a signed comparison. In the last row the pair's data length is
    // 4294967156; adding the record's 140 gives 2^32, which wraps to 0 in 32 bits and would pass a
    // check on the sum.
    const std::vector<Row> rows = {
        {"sound, 140", 140, -1, nvsim::ImageFault::None, -1, -1, kNoPatch, 0, 0},
        {"sound, 280", 280, -1, nvsim::ImageFault::None, -1, -1, kNoPatch, 0, 0},
        {"length 136", 136, -1, nvsim::ImageFault::None, -1, -1, kNoPatch, -1, -1},
        {"length 139", 139, -1, nvsim::ImageFault::None, -1, -1, kNoPatch, -1, -1},
        {"length 142", 142, -1, nvsim::ImageFault::None, -1, -1, kNoPatch, -1, -1},
        {"length 284", 284, -1, nvsim::ImageFault::None, -1, -1, kNoPatch, -1, -1},
        {"length 0", 0, -1, nvsim::ImageFault::None, -1, -1, kNoPatch, -1, -1},
        {"length 4294967292", 140, -1, nvsim::ImageFault::None, -1, -1, 4294967292u, -1, -1},
        {"wrong kind", 140, -1, nvsim::ImageFault::WrongKind, -1, -1, kNoPatch, -1, -1},
        {"kind 2", 140, 2, nvsim::ImageFault::None, -1, -1, kNoPatch, -1, -1},
        {"digest byte changed", 140, -1, nvsim::ImageFault::WrongDigest, -1, -1, kNoPatch, -1, -1},
        {"data byte changed", 140, -1, nvsim::ImageFault::ChangedData, -1, -1, kNoPatch, -1, -1},
        {"data one byte beyond the bytes read", 140, -1, nvsim::ImageFault::None, 131073, 1048576 - 140 + 1, kNoPatch,
         -1, -1},
        {"data length whose sum wraps", 140, -1, nvsim::ImageFault::None, 0xFFFFFFFF, 0xFFFFFFFF - 139, kNoPatch, -1,
         -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        nvsim::FlashImage image = nvsim::FlashImage::Standard();
        nvsim::ImageDescription description;
        description.version = "rules-1";
        description.recordLength = row.recordLength;
        // The test against 140 also keeps the subtraction from wrapping: for 136 it would
        // otherwise ask for almost 4 GiB of pattern.
        description.furtherBytes = Pattern(row.recordLength > 140 ? row.recordLength - 140 : 0, 5);
        description.kind = row.kind;
        description.fault = row.fault;
        description.data = Pattern(96 * 1024, 6);
        description.dataLengthOverride = row.dataLengthSingle;
        image.writeSingleImage(1, description);
        // The description is reused for the pair image, so the version, kind and fault stay the
        // same, while the data and the length override must be replaced. 300 KiB and the record
        // spread over three blocks.
        description.data = Pattern(300 * 1024, 7);
        description.dataLengthOverride = row.dataLengthPair;
        image.writePairImage(7, description);
        // Done after building, since a record of that length cannot be built. Sound images are
        // made with 140 bytes first, then their length word is overwritten.
        if (row.patchedRecordLength != kNoPatch) {
            // A single copy keeps its record at the end of the block, so a record of 140 bytes
            // begins at 131072 - 140 = 130932. A pair image begins with its record, so there the
            // word lies at the start of the first block.
            PutWord(image.bytes(), size_t{BlockOf(1)} * kBlock + 130932, row.patchedRecordLength);
            PutWord(image.bytes(), size_t{BlockOf(7)} * kBlock, row.patchedRecordLength);
        }
        nvsim::Device device(PhoneDescription(image));
        const std::string single = "pread 1 131072", pair = "pread 7 1048576";
        EXPECT_EQ(Calls(device, {single}), row.single == 0 ? Result(single, 0) : ReadFailed(1, single));
        EXPECT_EQ(Calls(device, {pair}), row.pair == 0 ? Result(pair, 0) : ReadFailed(7, pair));
    }
}

TEST(PartitionRead, PairImageFillingTheBytesReadExactly) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    nvsim::ImageDescription description;
    description.version = "app-full";
    description.recordLength = 280;
    // Record and data together make exactly 1048576 bytes, the length of the first read. One byte
    // less cuts off the last data byte, and the read must fail instead of checking a part of the
    // image.
    description.data = Pattern(1048576 - 280, 8);
    image.writePairImage(8, description);
    nvsim::Device device(PhoneDescription(image));
    EXPECT_EQ(Calls(device, {"pread 8 1048576", "pread 8 1048575"}),
              Result("pread 8 1048576", 0) + ReadFailed(8, "pread 8 1048575"));
}

TEST(PartitionRead, ShortLengthsAreRefusedBeforeReading) {
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    device.call({kBegin});
    device.clearFlashLog();
    // A copy's record lies at the end of its block, the settings check needs
    // 448 bytes, and a pair record 140.
    EXPECT_EQ(Calls(device, {"pread 1 131071", "pread 4 447", "pread 4 448", "pread 7 139"}),
              ReadFailed(1, "pread 1 131071") + ReadFailed(4, "pread 4 447") + Result("pread 4 448", 0) +
                  ReadFailed(7, "pread 7 139"));
    // No read of block 1 shows that the length was refused beforehand. The single read of block 4
    // belongs to the 448-byte command, so the one with 447 bytes did not reach the flash; 448 is
    // 14 records of 32 bytes.
    EXPECT_EQ(BlockReads(device.flashLog(), BlockOf(1)), 0u);
    EXPECT_EQ(BlockReads(device.flashLog(), BlockOf(4)), 1u);
}

TEST(PartitionRead, LengthsTheDeviceLayerRefuses) {
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    const std::string invalid = "offset or buff size or start parameter is invalid.\n";
    // Partition 0 has no minimum length of its own, so one byte reads well and zero gets as far as
    // the device layer. 131073 is one byte more than a block; on partition 4 it clears the
    // 448-byte minimum and is turned down by the same layer.
    EXPECT_EQ(Calls(device, {"pread 0 0", "pread 0 1", "pread 0 131073", "pread 4 131073"}),
              invalid + ReadFailed(0, "pread 0 0") + Result("pread 0 1", 0) + invalid +
                  ReadFailed(0, "pread 0 131073") + invalid + ReadFailed(4, "pread 4 131073"));
}

TEST(PartitionRead, SettingsCheckCoversTheFirstFourteenRecords) {
    struct Row {
        uint32_t damagedItem;
        int result;
    };
    // Items are numbered from 100 here, so the fourteenth record is item 113 and 114 is the first
    // outside the check. The rows take both ends of the checked range, the record just after it
    // and item 162.
    for (const Row &row : {Row{100, -2}, Row{113, -2}, Row{114, 0}, Row{162, 0}}) {
        SCOPED_TRACE(row.damagedItem);
        nvsim::FlashImage image = nvsim::FlashImage::Standard();
        std::array<uint8_t, 32> record = nvtest::RecordBytes("1");
        // One flipped bit in an otherwise sound record is enough to make it fail.
        record[30] ^= 0x40;
        image.setSettingsRecord(5, row.damagedItem, record);
        nvsim::Device device(PhoneDescription(image));
        const std::string command = "pread 5 131072";
        EXPECT_EQ(Calls(device, {command}), row.result == 0 ? Result(command, 0) : ReadFailed(5, command, -2));
    }
}

TEST(PartitionWrite, SettingsAndFactoryBlocksAreWrittenWhole) {
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    const std::vector<uint8_t> data = Pattern(kBlock, 9);
    device.writeFile("/tmp/block", Bytes(data));
    // The length is not used: the whole block goes out.
    EXPECT_EQ(Calls(device, {"pwrite 4 2016 /tmp/block", "pwrite 0 1 /tmp/block"}),
              Result("pwrite 4 2016 /tmp/block", 0) + Result("pwrite 0 1 /tmp/block", 0));
    EXPECT_EQ(BlockBytes(device.flashContent(), BlockOf(4)), data);
    // The table lies in this block as well, so the pattern has replaced it in the flash.
    EXPECT_EQ(BlockBytes(device.flashContent(), BlockOf(0)), data);
}

TEST(PartitionWalk, ReadPassesOverABadBlock) {
    const uint32_t first = BlockOf(7), bad = first + 1;
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    nvsim::ImageDescription description;
    description.version = "app-bad";
    description.data = Pattern(300 * 1024, 10);
    // The bad block is named twice: here so that the image is laid out around it, and in the
    // device description so that the library finds it bad. The two have to agree, or the stream
    // would not match the image.
    image.writePairImage(7, description, {bad});
    nvsim::Device device(PhoneDescription(image, {bad}));
    device.call({kBegin});
    device.clearFlashLog();
    const std::string command = "pread 7 1048576 /tmp/out";
    EXPECT_EQ(Calls(device, {command}), Result(command, 0));

    // The stream: block 8, then 10 onwards.
    const std::vector<uint8_t> flash = device.flashContent();
    std::vector<uint8_t> stream;
    // Eight good blocks of 131072 bytes make up 1 MiB: block 8 and, with 9 left out, blocks 10 to
    // 16. Block 17 (first + 9) must then stay unread.
    for (uint32_t block = first; stream.size() < 1048576; ++block) {
        if (block == bad) continue;
        const std::vector<uint8_t> bytes = BlockBytes(flash, block);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(Bytes(device.readFile("/tmp/out")), stream);
    EXPECT_EQ(BlockReads(device.flashLog(), bad), 0u);
    EXPECT_EQ(BlockReads(device.flashLog(), first + 9), 0u);  // 8 good blocks hold 1 MiB
}

TEST(PartitionWalk, WritePassesOverBadAndFailingBlocks) {
    const uint32_t first = BlockOf(7);
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard(), {first + 1}));
    device.flash().faults[first + 2].writeErrno = EIO;  // erased, then the write fails
    const std::vector<uint8_t> data = Pattern(3 * kBlock, 11);
    device.writeFile("/tmp/stream", Bytes(data));
    const std::vector<uint8_t> before = device.flashContent();
    const std::string command = "pwrite 7 393216 /tmp/stream";
    // Three pieces need five blocks here: 8 takes the first, 9 is bad, 10 fails, and 11 and 12
    // take the second and third.
    EXPECT_EQ(Calls(device, {command}), Result(command, 0));

    const std::vector<uint8_t> after = device.flashContent();
    auto piece = [&data](uint32_t i) {
        return std::vector<uint8_t>(data.begin() + i * kBlock, data.begin() + (i + 1) * kBlock);
    };
    EXPECT_EQ(BlockBytes(after, first), piece(0));
    EXPECT_EQ(BlockBytes(after, first + 1), BlockBytes(before, first + 1));
    // Block 10 was erased before its write failed, so it stays all ones. Its piece is not lost,
    // but goes to the next block.
    EXPECT_EQ(BlockBytes(after, first + 2), std::vector<uint8_t>(kBlock, 0xFF));
    EXPECT_EQ(BlockBytes(after, first + 3), piece(1));
    EXPECT_EQ(BlockBytes(after, first + 4), piece(2));
    // The walk ends once the data is used up; the block after the last piece is not even erased.
    EXPECT_EQ(BlockBytes(after, first + 5), BlockBytes(before, first + 5));
}

TEST(PartitionWalk, LengthZero) {
    const uint32_t first = BlockOf(7);
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    device.writeFile("/tmp/block", Bytes(Pattern(kBlock, 12)));
    device.resetFlashCounters();
    std::string invalid;
    // One refusal for each of the 16 blocks of partition 7: a zero-byte read is refused at a
    // block, the walk moves on to the next, and it returns -1 when the partition is used up.
    for (int i = 0; i < 16; ++i) invalid += "offset or buff size or start parameter is invalid.\n";
    // A read of nothing walks the whole partition; a write of nothing
    // still writes one block.
    EXPECT_EQ(Calls(device, {"pread 7 0", "pwrite 7 0 /tmp/block"}),
              invalid + ReadFailed(7, "pread 7 0") + Result("pwrite 7 0 /tmp/block", 0));
    // Covers every block of partition 7, so a second block programmed by the zero-length write
    // would be noticed.
    for (uint32_t block = first; block < BlockOf(8); ++block) {
        EXPECT_EQ(device.flash().counters[block].programs, block == first ? 1u : 0u) << block;
    }
}

TEST(PartitionWalk, RunningOutOfThePartition) {
    std::vector<uint32_t> bad;
    // Marks blocks 8 to 23, all that partition 7 has, so its walk finds no block to use.
    for (uint32_t block = BlockOf(7); block < BlockOf(8); ++block) bad.push_back(block);
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    nvsim::PartitionLayout layout = image.layout();
    // An end equal to the start counts as an empty partition, not as one that ends before it
    // begins: the write below fails without a refusal text.
    layout[9].offset = layout[8].offset;  // partition 8 is empty
    image.writePartitionTable(layout);
    nvsim::Device device(PhoneDescription(image, bad));
    device.writeFile("/tmp/block", Bytes(Pattern(kBlock, 13)));
    device.resetFlashCounters();
    EXPECT_EQ(Calls(device, {"pread 7 1048576", "pwrite 7 131072 /tmp/block", "pread 8 131072",
                           "pwrite 8 131072 /tmp/block"}),
              ReadFailed(7, "pread 7 1048576") +
                  Failed("Flash_Partition_Write", 7, -1, "pwrite 7 131072 /tmp/block") +
                  ReadFailed(8, "pread 8 131072") +
                  Failed("Flash_Partition_Write", 8, -1, "pwrite 8 131072 /tmp/block"));
    // Block 24 is where the empty partition 8 starts. It must not be programmed, even though it is
    // a good block and the walk's starting point.
    EXPECT_EQ(device.flash().counters[BlockOf(8)].programs, 0u);
}

// libcrypto is opened on the first image digest: a phone whose system lacks
// it loads the library and serves items and settings blocks, while each
// image check says why it cannot run and fails.
TEST(PartitionRead, ImageChecksWithoutLibcrypto) {
    nvsim::DeviceDescription description = PhoneDescription();
    description.missingLibraries = {"libcrypto.so.3"};
    nvsim::Device device(description);
    const std::string cannotLoad =
        "Cannot load libcrypto.so.3 for the image digest: libcrypto.so.3: cannot open shared object file: No such "
        "file or directory\n";
    // What loading the library printed (this first process loads it): nothing.
    EXPECT_EQ(device.call({kBegin}).out, Result(kBegin, 0));
    // The two image checks stand at either end of the list, with the settings block and the item
    // between them. The message must come both times: the first failure neither silences the later
    // check nor disturbs the reads that need no digest.
    EXPECT_EQ(Calls(device, {"pread 1 131072", "pread 4 2016", "read 100", "pread 8 1048576"}),
              cannotLoad + ReadFailed(1, "pread 1 131072") + Result("pread 4 2016", 0) +
                  Result("read 100", 0, Quoted("0")) + cannotLoad + ReadFailed(8, "pread 8 1048576"));
}
