// SPDX-License-Identifier: MIT
// The MTD device layer, seen through partition read and write: the name
// check, the device's geometry, bad blocks, unlock and erase answers, and
// reads and writes that the device cuts short.
#include <cerrno>

#include "flash_support.h"

using namespace flashtest;

namespace {

// The command strings serve twice: they are given to the probe and, through Result, are part of
// the output it must print. The length here, 131072 bytes, is one whole block, as the short-read
// test shows with its first request.
const std::string kRead0 = "pread 0 131072";
const std::string kRead4 = "pread 4 2016";
const std::string kWrite4 = "pwrite 4 131072 /tmp/block";

// Builds the full output of a failed read: the layer's own message, then the probe's result line
// for the same command. The partition must be the one named in the command, because the two are
// not checked against each other.
std::string ReadFailed(uint32_t partition, const std::string &command) {
    return "Flash_Partition_Read on partition " + std::to_string(partition) + " returns -1\n" + Result(command, -1);
}

// Fixed to partition 4 and kWrite4, so only the code varies. The cases below use it with -5 when
// the bad block check stops the write, -4 when unlock or erase does, and -2 when the program
// itself fails or is cut short.
std::string WriteFailed(int result) {
    return "Flash_Partition_Write on partition 4 returns " + std::to_string(result) + "\n" + Result(kWrite4, result);
}

}  // namespace

// The process has to stay alive while the name file changes, since the point is that a failed
// check is not remembered within one process. That is why it is started with startCall and waited
// for later.
TEST(MtdName, WithoutKelmoTheDeviceIsNeverOpenedAndEachCallTriesAgain) {
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard(), {}, "nand0\n"));
    // The echo marks the moment when both failing calls are over, and the sleep leaves a gap in
    // which the test can change the name before the last read.
    nvsim::Process process = device.startCall({kBegin, kRead4, "pshow", "echo ready", "sleep 1500", kRead4});
    ASSERT_TRUE(device.waitForOutput(process, "= echo ready -> 0\n"));
    // Nothing has been asked of the flash: the check failed before the open.
    EXPECT_TRUE(device.flashLog().empty());
    // This must land while the process is still in its sleep; a later write would let the last
    // read fail like the first.
    device.writeFile("/sys/class/mtd/mtd0/name", "kelmo_nand\n");
    const nvsim::RunResult result = device.wait(process);

    // The first read and pshow each print the init failure anew, so each call repeats the check.
    // The last read prints only its result line, which shows that it found the new name and opened
    // the device.
    EXPECT_EQ(AfterBegin(result.out), "Cannot init MTD.\n" + ReadFailed(4, kRead4) +  //
                                          "Cannot init MTD.\n" + Result("pshow", -1) +  //
                                          Result("echo ready", 0) + Result("sleep 1500", 0) + Result(kRead4, 0));
}

TEST(MtdName, KelmoAnywhereInTheNamePasses) {
    // The names cover the bare word without a newline, the word in the middle, and the word right
    // after another letter. The check is therefore a substring match, not a comparison of the
    // whole name or of its start.
    for (const char *name : {"kelmo", "nand-kelmo-flash\n", "xkelmo\n"}) {
        nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard(), {}, name));
        EXPECT_EQ(Calls(device, {kRead4}), Result(kRead4, 0)) << name;
    }
}

TEST(MtdName, MissingNameFile) {
    nvsim::Device device;  // no flash at all
    // The read stops at the name file, where errno 2 is ENOENT, and still ends with the same init
    // failure and -1 as a wrong name does.
    EXPECT_EQ(Calls(device, {kRead4}),
              "failed to open device /sys/class/mtd/mtd0/name, error no. 2: No such file or directory\n"
              "Cannot init MTD.\n" +
                  ReadFailed(4, kRead4));
}

TEST(MtdInit, FailedGeometryRequestIsRetriedByTheNextCall) {
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    device.flash().getInfoErrno = EIO;
    // The text of one failed attempt; it is expected three times below, once for each read.
    const std::string failed = "failed to get mtd info: error no.: 5 Input/output error\nCannot init MTD.\n";
    // Each attempt opens the device again and keeps no descriptor of it.
    const std::string out = Calls(device, {"fds", kRead4, kRead4, kRead4, "fds"});
    // The first line, newline included, is kept as it was printed, because the number of open
    // descriptors is not known in advance.
    const std::string fds = out.substr(0, out.find('\n') + 1);
    // rfind with position 0 matches only at the start of the string. It is an ASSERT because the
    // substr that follows relies on the prefix being there.
    ASSERT_EQ(fds.rfind("= fds -> 0 ", 0), 0u) << out;
    const std::string count = fds.substr(std::string("= fds -> 0 ").size());
    // The closing fds line must carry the same count as the opening one. Had the three failed
    // attempts left a descriptor open, the last line would differ.
    EXPECT_EQ(out, fds + failed + ReadFailed(4, kRead4) + failed + ReadFailed(4, kRead4) + failed +
                       ReadFailed(4, kRead4) + "= fds -> 0 " + count);

    device.flash().getInfoErrno = 0;
    // Drops the requests logged by the failing reads, so that the single getinfo expected below
    // belongs to the successful run alone.
    device.clearFlashLog();
    EXPECT_EQ(Calls(device, {kRead4}), Result(kRead4, 0));
    EXPECT_EQ(CountLog(device.flashLog(), "getinfo"), 1u);
}

TEST(MtdBadBlock, BadBlockIsNeitherReadNorErasedNorWritten) {
    const uint32_t block = BlockOf(4);
    // The list in the second argument marks the settings block as bad from the start.
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard(), {block}));
    // The source file is there and holds a full block, so the write can only fail because of the
    // flash.
    device.writeFile("/tmp/block", Bytes(Pattern(kBlock, 1)));
    const std::vector<uint8_t> before = device.flashContent();
    device.resetFlashCounters();

    // Neither call prints a message about the block: the read gives -1 and the write -5. A failed
    // bad block request gives the same codes but adds a line of text.
    EXPECT_EQ(Calls(device, {kRead4, kWrite4}), ReadFailed(4, kRead4) + WriteFailed(-5));
    EXPECT_EQ(device.flash().counters[block].reads, 0u);
    EXPECT_EQ(device.flash().counters[block].erases, 0u);
    EXPECT_EQ(device.flash().counters[block].programs, 0u);
    EXPECT_EQ(device.flashContent(), before);
}

TEST(MtdBadBlock, FailedBadBlockRequest) {
    const uint32_t block = BlockOf(4);
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    device.writeFile("/tmp/block", Bytes(Pattern(kBlock, 1)));
    device.flash().faults[block].badBlockErrno = EIO;
    const std::string text = "failed to check bad memory blocks, error no. 5: Input/output error\n";
    // A request that fails is handled like a bad block: both operations stop, and the write
    // returns the same -5. The erase count of 0 below shows that the check comes before the erase.
    EXPECT_EQ(Calls(device, {kRead4, kWrite4}), text + ReadFailed(4, kRead4) + text + WriteFailed(-5));
    EXPECT_EQ(device.flash().counters[block].erases, 0u);
}

// How the unlock and erase answers decide whether a block is erased.
TEST(MtdErase, UnlockAndEraseAnswers) {
    struct Row {
        const char *name;
        int32_t unlockDefault;  // the device's answer
        int32_t unlockOwn;      // this block's own answer (0: the device's)
        int32_t eraseErrno;
        int result;
        std::string text;
    };
    // EOPNOTSUPP from unlock means there is nothing to unlock, so the erase goes ahead whether the
    // answer comes from the device or from the block. Any other unlock error listed here ends the
    // write with -4, the code that a failed erase gives too.
    const std::vector<Row> rows = {
        {"no locking (EOPNOTSUPP)", EOPNOTSUPP, 0, 0, 0, ""},
        {"unlock succeeds", 0, 0, 0, 0, ""},
        {"block answers EOPNOTSUPP", 0, EOPNOTSUPP, 0, 0, ""},
        {"unlock not permitted", EOPNOTSUPP, EPERM, 0, -4,
         "failed to unlock the block 4, error no. 1: Operation not permitted\n"},
        {"unlock I/O error", EOPNOTSUPP, EIO, 0, -4, "failed to unlock the block 4, error no. 5: Input/output error\n"},
        {"erase fails", EOPNOTSUPP, 0, EIO, -4, "failed to erase block no. 4, error no. 5 Input/output error\n"},
    };
    const uint32_t block = BlockOf(4);
    // The expected messages spell out block 4, so the rows hold only while partition 4 starts
    // there.
    ASSERT_EQ(block, 4u);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
        const std::vector<uint8_t> data = Pattern(kBlock, 2);
        device.writeFile("/tmp/block", Bytes(data));
        const std::vector<uint8_t> before = BlockBytes(device.flashContent(), block);
        device.flash().unlockDefaultErrno = row.unlockDefault;
        device.flash().faults[block].unlockErrno = row.unlockOwn;
        device.flash().faults[block].eraseErrno = row.eraseErrno;
        // Reset after the faults are set and before the write, so that the counts below belong to
        // this row's write.
        device.resetFlashCounters();

        // A successful write prints nothing but its result line, so an EOPNOTSUPP answer must pass
        // without a message.
        EXPECT_EQ(Calls(device, {kWrite4}), row.result == 0 ? Result(kWrite4, 0) : row.text + WriteFailed(row.result));
        const bool written = row.result == 0;
        // The counter covers erases that took effect: in the "erase fails" row an erase is tried,
        // yet 0 is expected, and the block keeps its old bytes.
        EXPECT_EQ(device.flash().counters[block].erases, written ? 1u : 0u);
        EXPECT_EQ(device.flash().counters[block].programs, written ? 1u : 0u);
        EXPECT_EQ(BlockBytes(device.flashContent(), block), written ? data : before);
    }
}

TEST(MtdWrite, ShortWriteFailsAtOnce) {
    const uint32_t block = BlockOf(4);
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    device.writeFile("/tmp/block", Bytes(Pattern(kBlock, 3)));
    // The device takes only 4096 of the 131072 bytes. Unlike a short read, which is continued,
    // this ends the write with -2, after the block has already been erased.
    device.flash().faults[block].shortWrite = 4096;
    device.resetFlashCounters();
    EXPECT_EQ(Calls(device, {kWrite4}), WriteFailed(-2));
    EXPECT_EQ(device.flash().counters[block].erases, 1u);
    EXPECT_EQ(device.flash().counters[block].programs, 1u);  // no second attempt
}

TEST(MtdWrite, FailedProgramLeavesTheBlockErased) {
    const uint32_t block = BlockOf(4);
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    device.writeFile("/tmp/block", Bytes(Pattern(kBlock, 3)));
    device.flash().faults[block].writeErrno = EIO;
    EXPECT_EQ(Calls(device, {kWrite4}), WriteFailed(-2));
    // The erase comes before the program, so when the program fails the old contents are already
    // gone and the block reads as all 0xFF. A caller that gets -2 cannot count on the earlier
    // data.
    EXPECT_EQ(BlockBytes(device.flashContent(), block), std::vector<uint8_t>(kBlock, 0xFF));
}

TEST(MtdRead, ShortReadsContinueWhereTheyStopped) {
    const uint32_t block = BlockOf(0);
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    device.call({kBegin});  // the loader's reads are not this case's
    // Each read now returns at most 1000 bytes. A block of 131072 bytes then takes 131 reads of
    // 1000 and a last one of 72.
    device.flash().faults[block].shortRead = 1000;
    device.clearFlashLog();

    // With a file name added, the probe stores what it read, so the pieces can be compared with
    // the block byte for byte.
    const std::string command = kRead0 + " /tmp/out";
    EXPECT_EQ(Calls(device, {command}), Result(command, 0));
    EXPECT_EQ(Bytes(device.readFile("/tmp/out")), BlockBytes(device.flashContent(), block));
    const std::vector<std::string> log = device.flashLog();
    // The first request asks for the whole block, each later one for the rest.
    EXPECT_EQ(CountLog(log, "read 0 131072"), 1u);
    // After the first 1000 bytes the request moves on by 1000 and shrinks to 131072 - 1000 =
    // 130072. The last one starts at 131000 and asks for the 72 bytes left.
    EXPECT_EQ(CountLog(log, "read 1000 130072"), 1u);
    EXPECT_EQ(CountLog(log, "read 131000 72"), 1u);
}

TEST(MtdRead, ReadFaults) {
    struct Row {
        const char *name;
        // A plain function pointer is enough, as the lambdas in the rows capture nothing.
        void (*arrange)(nvsim::BlockFaults &);
        std::string text;
    };
    const std::vector<Row> rows = {
        {"read returns 0 bytes", [](nvsim::BlockFaults &f) { f.readZero = 1; },
         "failed to read data, end of the device reached.\n"},
        {"read fails", [](nvsim::BlockFaults &f) { f.readErrno = EIO; },
         "failed to read data, error no. 5: Input/output error\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
        // The load runs on a healthy device first, so that the fault set next meets only the read
        // under test.
        device.call({kBegin});
        row.arrange(device.flash().faults[BlockOf(4)]);
        // The message is expected once: a read of 0 bytes ends the loop instead of being repeated
        // without end, and an error is not retried either.
        EXPECT_EQ(Calls(device, {kRead4}), row.text + ReadFailed(4, kRead4));
    }
}

// A page that fails its ECC (torn by a power cut) reads as success through
// the MTD character device; the layer sees it in the device's ECC statistics,
// for every partition. A device without them is read as before, and then
// only the record check of the settings block stands between the bytes and
// the caller.
// The count is the device's: a growth during one read may be another
// reader's damaged page, so the read is made once more, and fails only
// when the count grows during that one too.
TEST(MtdRead, EccCountGrowingOnceIsReadAgain) {
    const uint32_t settings = BlockOf(4);
    struct Row {
        // The number of reads during which the count grows. With 1 the repeated read sees a steady
        // count and succeeds; with 2 both reads see growth and the call fails without a third.
        uint32_t growths;
        size_t reads;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {0, 1, Result(kRead4, 0)},
        {1, 2, Result(kRead4, 0)},
        {2, 2,
         "failed to read data, uncorrectable ECC error in block " + std::to_string(settings) + "\n" +
             ReadFailed(4, kRead4)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.growths);
        nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
        device.call({kBegin});
        // Removes the load's reads of the settings block, which would otherwise be added to the
        // number counted below.
        device.clearFlashLog();
        device.flash().eccGrowthBlock = settings;
        device.flash().eccGrowthReads = row.growths;
        EXPECT_EQ(Calls(device, {kRead4}), row.expected);
        EXPECT_EQ(BlockReads(device.flashLog(), settings), row.reads);
    }
}

TEST(MtdRead, UncorrectableEccErrorFailsTheRead) {
    struct Row {
        const char *name;
        uint32_t partition;
        std::string command;
        // The error given to the request for ECC statistics, or 0 when the device has them. With
        // ENOTTY or EOPNOTSUPP the torn page goes unnoticed and the read succeeds.
        int32_t statsErrno;
        std::string expected;
    };
    const uint32_t settings = BlockOf(4), factory = BlockOf(0);
    const std::vector<Row> rows = {
        {"settings block", 4, kRead4, 0,
         "failed to read data, uncorrectable ECC error in block " + std::to_string(settings) + "\n" +
             ReadFailed(4, kRead4)},
        {"factory block", 0, kRead0, 0,
         "failed to read data, uncorrectable ECC error in block " + std::to_string(factory) + "\n" +
             ReadFailed(0, kRead0)},
        {"no ECC statistics", 4, kRead4, ENOTTY, Result(kRead4, 0)},
        {"ECC statistics unsupported", 4, kRead4, EOPNOTSUPP, Result(kRead4, 0)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
        device.call({kBegin});
        device.flash().eccStatsErrno = row.statsErrno;
        // The damage stays in place, so the count grows during the repeated read as well, which is
        // what makes the call fail.
        device.flash().tornPages[BlockOf(row.partition)] = 1;  // page 0
        EXPECT_EQ(Calls(device, {row.command}), row.expected);
    }

    // Corrected bitflips are no failure.
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    device.call({kBegin});
    device.flash().flippedPages[settings] = 1;
    EXPECT_EQ(Calls(device, {kRead4}), Result(kRead4, 0));
    // The count of 1 shows that the read did meet the flipped page, and that a corrected error
    // does not cause the second read that an uncorrectable one does.
    EXPECT_EQ(device.flash().eccCorrected, 1u);
}
