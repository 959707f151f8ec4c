// SPDX-License-Identifier: MIT
// Self-tests of the flash stand-in: the FUSE NAND server, mounted over a
// file in this test's own mount namespace, and the flash image builder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mtd/mtd-user.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "device.h"
#include "flash_control.h"
#include "flash_image.h"
#include "nand_timing.h"
#include "support.h"

namespace nvsim {
namespace {

constexpr uint32_t kErase = 131072;
constexpr uint32_t kPage = 2048;
// 48 blocks of 64 pages, 6 MiB in all. Valid block numbers are 0 to 47, so block kBlocks is the
// first one past the end.
constexpr uint32_t kBlocks = 48;
constexpr uint32_t kFlashSize = kBlocks * kErase;

std::string ServerPath() { return ToolsDir() + "/nvsim-flashd"; }

// qemu-user refuses ioctls that it cannot translate, the MTD requests among
// them, with ENOSYS before they reach the kernel, which answers ENOTTY here.
bool MtdRequestsReachTheKernel() {
    const nvkeep::Descriptor fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    mtd_info_user info{};
    return ioctl(fd.get(), MEMGETINFO, &info) == 0 || errno != ENOSYS;
}

// Mounts made by the tests stay in a mount namespace of this process.
bool PrivateMounts() {
    // The static runs this once for the process, and later calls get the first answer, a failure
    // included. Making the mounts private is needed besides the new namespace, because under
    // shared propagation a mount made here would still show up outside.
    static const bool done = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return done;
}

void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    // Truncating replaces what was there, and an empty vector still creates the file, which the
    // mount placeholder relies on.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> ReadLines(const std::string &path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    // getline drops the newlines, and a log that does not exist yet gives an empty list.
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// One server on its own files: image, control block, log, placeholder, and
// the NAND timing profile when one is given.
class FlashServer {
public:
    // A constructor returns no result, so if mkdtemp or CreateFlashControl fails it ends early
    // with pid_ still -1, and running() answers false. The files must exist before start(), which
    // hands their paths to the server.
    explicit FlashServer(const std::vector<uint8_t> &image, const std::string &timing = "") {
        char pattern[] = "/tmp/nvsim-flash-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        // The presence of this file is what makes start() pass --timing, so a server that is
        // stopped and started again keeps its profile.
        if (!timing.empty()) WriteFile(timingPath(), std::vector<uint8_t>(timing.begin(), timing.end()));
        WriteFile(imagePath(), image);
        WriteFile(dir_ + "/mtd0", {});
        chmod((dir_ + "/mtd0").c_str(), 0660);
        if (!CreateFlashControl(dir_ + "/control", static_cast<uint32_t>(image.size()), kErase, kPage)) return;
        control_ = FlashControlMap(dir_ + "/control");
        start();
    }

    ~FlashServer() {
        // The server and its mount go first: mtd0 is a mount point until then and could not be
        // unlinked. Names that were not created, such as timing without a profile, just fail to
        // unlink.
        stop();
        for (const char *name : {"/image", "/control", "/log", "/mtd0", "/timing"}) unlink((dir_ + name).c_str());
        rmdir(dir_.c_str());
    }

    bool start() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return false;
        const nvkeep::Descriptor ready(ends[0]);
        nvkeep::Descriptor readyWrite(ends[1]);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(readyWrite.get(), 3);
            std::vector<std::string> args = {ServerPath(), "--image", imagePath(), "--control", dir_ + "/control",
                                             "--log", logPath(), "--ready-fd", "3", dir_ + "/mtd0"};
            if (access(timingPath().c_str(), F_OK) == 0) args.insert(args.begin() + 1, {"--timing", timingPath()});
            std::vector<char *> argv;
            for (std::string &arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        readyWrite.reset();
        pollfd wait{ready.get(), POLLIN, 0};
        char byte = 0;
        return poll(&wait, 1, 10000) == 1 && read(ready.get(), &byte, 1) == 1;
    }

    void stop() {
        // Setting pid_ to -1 at the end makes a second call do nothing, which the destructor needs
        // after a test has stopped the server itself.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        // Takes away a mount that the ended server left behind, even one still in use. The result
        // is ignored, since there may be nothing left to unmount.
        umount2((dir_ + "/mtd0").c_str(), MNT_DETACH);
        pid_ = -1;
    }

    bool running() const { return pid_ > 0 && control_.mapped(); }
    FlashControlBlock &control() { return control_.block(); }
    std::string device() const { return dir_ + "/mtd0"; }
    std::string imagePath() const { return dir_ + "/image"; }
    std::string logPath() const { return dir_ + "/log"; }
    std::string timingPath() const { return dir_ + "/timing"; }
    std::vector<std::string> log() const { return ReadLines(logPath()); }
    void clearLog() { truncate(logPath().c_str(), 0); }

private:
    std::string dir_;
    FlashControlMap control_;
    pid_t pid_ = -1;
};

// An open descriptor of the served device.
struct Mtd {
    explicit Mtd(const std::string &path) : fd(open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
    // Result of the request, or -errno.
    int request(unsigned long number, void *argument) const {
        int result = ioctl(fd.get(), number, argument);
        return result < 0 ? -errno : result;
    }
    int badBlock(uint32_t block) const {
        loff_t offset = loff_t{block} * kErase;
        return request(MEMGETBADBLOCK, &offset);
    }
    int unlock(uint32_t block) const {
        erase_info_user region{block * kErase, kErase};
        return request(MEMUNLOCK, &region);
    }
    int erase(uint32_t block) const {
        erase_info_user region{block * kErase, kErase};
        return request(MEMERASE, &region);
    }
    int eccStats(mtd_ecc_stats &stats) const { return request(ECCGETSTATS, &stats); }
    // Byte count, or -errno.
    ssize_t read(uint64_t offset, std::vector<uint8_t> &out) const {
        ssize_t n = pread(fd.get(), out.data(), out.size(), static_cast<off_t>(offset));
        return n < 0 ? -errno : n;
    }
    ssize_t write(uint64_t offset, const std::vector<uint8_t> &data) const {
        ssize_t n = pwrite(fd.get(), data.data(), data.size(), static_cast<off_t>(offset));
        return n < 0 ? -errno : n;
    }
    nvkeep::Descriptor fd;
};

std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> data(length);
    // Seed 1 gives 1, 8, 15 and so on modulo 256. The sequence repeats after 256 bytes, so pages
    // and blocks of one pattern begin alike: it tells patterned data from erased data, but not one
    // block from another.
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(seed + i * 7);
    return data;
}

class FlashServerTest : public ::testing::Test {
protected:
    void SetUp() override { StartServer(""); }
    // A server on a patterned image, with the NAND timing profile (empty: none).
    void StartServer(const std::string &timing) {
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
        if (access(ServerPath().c_str(), X_OK) != 0) GTEST_SKIP() << "no " << ServerPath();
        if (!MtdRequestsReachTheKernel()) GTEST_SKIP() << "the emulator does not pass MTD requests on";
        ASSERT_TRUE(PrivateMounts()) << strerror(errno);
        mtd_.reset();
        server_.reset();
        std::vector<uint8_t> image = Pattern(kFlashSize, 1);
        server_ = std::make_unique<FlashServer>(image, timing);
        ASSERT_TRUE(server_->running());
        mtd_ = std::make_unique<Mtd>(server_->device());
        ASSERT_GE(mtd_->fd.get(), 0) << strerror(errno);
        server_->clearLog();
    }
    void TearDown() override {
        mtd_.reset();
        server_.reset();
    }
    FlashControlBlock &control() { return server_->control(); }

    std::unique_ptr<FlashServer> server_;
    std::unique_ptr<Mtd> mtd_;
};

TEST_F(FlashServerTest, GeometryAndBadBlockAnswers) {
    mtd_info_user info{};
    ASSERT_EQ(mtd_->request(MEMGETINFO, &info), 0);
    EXPECT_EQ(info.type, MTD_NANDFLASH);
    EXPECT_EQ(info.size, kFlashSize);
    EXPECT_EQ(info.erasesize, kErase);
    EXPECT_EQ(info.writesize, kPage);

    EXPECT_EQ(mtd_->badBlock(3), 0);
    control().faults[3].bad = 1;
    EXPECT_EQ(mtd_->badBlock(3), 1);  // the driver's 1 is the ioctl's result
    // Marking a block bad also makes its erase fail; the mark needs no restart, because the
    // control block is shared with the running server.
    EXPECT_EQ(mtd_->erase(3), -EIO);
    EXPECT_EQ(mtd_->badBlock(kBlocks), -EINVAL);  // block start equal to the size

    control().faults[5].badBlockErrno = EIO;
    EXPECT_EQ(mtd_->badBlock(5), -EIO);
    control().getInfoErrno = EPERM;
    EXPECT_EQ(mtd_->request(MEMGETINFO, &info), -EPERM);
    control().getInfoErrno = 1000;  // beyond what the kernel passes on
    EXPECT_EQ(mtd_->request(MEMGETINFO, &info), -EIO);

    // Refused requests are logged too: block 48, which lies past the end, and the two getinfo
    // calls that failed.
    EXPECT_EQ(server_->log(), (std::vector<std::string>{"getinfo", "badblock 3", "badblock 3", "erase 3",
                                                         "badblock 48", "badblock 5", "getinfo", "getinfo"}));
}

TEST_F(FlashServerTest, UnlockAnswers) {
    struct Row {
        // A non-zero errno of the block wins over the default of the device, and 0 falls back to
        // that default. The third row shows this: EPERM is returned although the default is
        // EOPNOTSUPP.
        int32_t deviceDefault, blockOwn, expected;
    };
    const Row rows[] = {
        {EOPNOTSUPP, 0, -EOPNOTSUPP},  // raw NAND has no locking
        {0, 0, 0},
        {EOPNOTSUPP, EPERM, -EPERM},
        {EOPNOTSUPP, 524, -EIO},  // never an errno the kernel cannot pass on
    };
    for (const Row &row : rows) {
        control().unlockDefaultErrno = row.deviceDefault;
        control().faults[2].unlockErrno = row.blockOwn;
        EXPECT_EQ(mtd_->unlock(2), row.expected) << row.deviceDefault << " " << row.blockOwn;
    }
}

TEST_F(FlashServerTest, EraseSetsOnesAndProgramOnlyClearsBits) {
    std::vector<uint8_t> block(kErase);
    ASSERT_EQ(mtd_->erase(4), 0);
    ASSERT_EQ(mtd_->read(4 * kErase, block), kErase);
    EXPECT_EQ(block, std::vector<uint8_t>(kErase, 0xFF));

    // Two programs of one page without an erase between them can only clear bits, so the page
    // holds 0x0F & 0xF1 = 0x01.
    ASSERT_EQ(mtd_->write(4 * kErase, std::vector<uint8_t>(kPage, 0x0F)), kPage);
    ASSERT_EQ(mtd_->write(4 * kErase, std::vector<uint8_t>(kPage, 0xF1)), kPage);
    std::vector<uint8_t> page(kPage);
    ASSERT_EQ(mtd_->read(4 * kErase, page), kPage);
    EXPECT_EQ(page, std::vector<uint8_t>(kPage, 0x01));

    // Offset and length must both be whole pages: this line breaks the rule for the offset, the
    // next one for the length. An aligned write that starts at the end gets ENOSPC instead.
    EXPECT_EQ(mtd_->write(4 * kErase + 100, std::vector<uint8_t>(kPage, 0)), -EINVAL);  // not page aligned
    EXPECT_EQ(mtd_->write(4 * kErase, std::vector<uint8_t>(100, 0)), -EINVAL);
    EXPECT_EQ(mtd_->write(kFlashSize, std::vector<uint8_t>(kPage, 0)), -ENOSPC);
    std::vector<uint8_t> tail(2 * kPage);
    EXPECT_EQ(mtd_->read(kFlashSize - kPage, tail), kPage);  // a read stops at the end
    EXPECT_EQ(mtd_->read(kFlashSize, tail), 0);

    // The other blocks and the neighbouring block's content are untouched.
    ASSERT_EQ(mtd_->read(5 * kErase, page), kPage);
    std::vector<uint8_t> image = Pattern(kFlashSize, 1);
    EXPECT_TRUE(std::equal(page.begin(), page.end(), image.begin() + 5 * kErase));

    // Requests the driver refuses (alignment, range) reach no block.
    EXPECT_EQ(control().counters[4].erases, 1u);
    EXPECT_EQ(control().counters[4].programs, 2u);
    EXPECT_EQ(control().counters[4].reads, 2u);
    // One erase and two programs. Reads and refused writes do not count, which matters to
    // cutAfterOps, as it is measured in these operations.
    EXPECT_EQ(control().opCount, 3u);
}

TEST_F(FlashServerTest, InjectedReadAndWriteFaults) {
    std::vector<uint8_t> buffer(kErase);
    control().faults[6].readErrno = EIO;
    EXPECT_EQ(mtd_->read(6 * kErase, buffer), -EIO);
    // The read starts in the middle of block 5 and ends in the middle of block 6. One faulty block
    // fails the whole request, and no partial count is returned.
    EXPECT_EQ(mtd_->read(5 * kErase + kErase / 2, buffer), -EIO);  // touching block 6
    control().faults[6].readErrno = 0;

    control().faults[7].shortRead = 1000;
    EXPECT_EQ(mtd_->read(7 * kErase, buffer), 1000);
    // shortRead is still set here, so this shows that readZero takes precedence over it.
    control().faults[7].readZero = 1;
    EXPECT_EQ(mtd_->read(7 * kErase, buffer), 0);

    control().faults[8].writeErrno = EROFS;
    EXPECT_EQ(mtd_->write(8 * kErase, std::vector<uint8_t>(kPage, 0)), -EROFS);
    control().faults[8].writeErrno = 0;

    // The erase is needed because the pattern could hold zeros already; on a block of 0xFF, zeros
    // mark exactly what was programmed.
    ASSERT_EQ(mtd_->erase(9), 0);
    control().faults[9].shortWrite = kPage;
    EXPECT_EQ(mtd_->write(9 * kErase, std::vector<uint8_t>(2 * kPage, 0)), kPage);
    std::vector<uint8_t> twoPages(2 * kPage);
    ASSERT_EQ(mtd_->read(9 * kErase, twoPages), 2 * kPage);
    EXPECT_EQ(std::count(twoPages.begin(), twoPages.end(), 0), kPage);  // only the first page stored
    EXPECT_EQ(twoPages[kPage], 0xFF);
}

TEST_F(FlashServerTest, PowerCutMidProgramTearsThePageAfterTheStoredOnes) {
    // The value is the number of operations that still complete before the cut. It is back at -1
    // after the cut, so the flash does not fail again once it is powered on.
    control().cutAfterOps = 1;  // the erase completes, the program is cut
    control().cutPages = 3;
    ASSERT_EQ(mtd_->erase(10), 0);
    std::vector<uint8_t> data(kErase, 0x5A);
    EXPECT_EQ(mtd_->write(10 * kErase, data), -EIO);
    EXPECT_EQ(control().dead, 1u);
    EXPECT_EQ(control().cutAfterOps, -1);

    // A dead flash answers nothing.
    mtd_info_user info{};
    std::vector<uint8_t> page(kPage);
    EXPECT_EQ(mtd_->request(MEMGETINFO, &info), -EIO);
    EXPECT_EQ(mtd_->read(0, page), -EIO);
    EXPECT_EQ(mtd_->badBlock(0), -EIO);

    // Powered on again, also with a fresh server: pages 0..2 hold the data,
    // page 3 fails its ECC, page 4 was never programmed.
    PowerOnFlash(control());
    // A new server process has nothing in memory from the old one, so the torn page must be
    // recorded in the files they share. The old descriptor is closed first because it belongs to
    // the old mount.
    mtd_.reset();
    server_->stop();
    ASSERT_TRUE(server_->start());
    mtd_ = std::make_unique<Mtd>(server_->device());
    ASSERT_EQ(mtd_->read(10 * kErase + 2 * kPage, page), kPage);
    EXPECT_EQ(page, std::vector<uint8_t>(kPage, 0x5A));
    // The torn page reads as success, half programmed; only ECCGETSTATS tells.
    mtd_ecc_stats stats{};
    ASSERT_EQ(mtd_->eccStats(stats), 0);
    EXPECT_EQ(stats.failed, 0u);
    ASSERT_EQ(mtd_->read(10 * kErase + 3 * kPage, page), kPage);
    std::vector<uint8_t> torn(kPage, 0xFF);
    // The cut stores the first 1024 bytes of page 3 and leaves the other half erased.
    std::fill(torn.begin(), torn.begin() + kPage / 2, 0x5A);
    EXPECT_EQ(page, torn);
    std::vector<uint8_t> small(10);
    // ECC covers whole pages, so even ten bytes from the torn page count as one more failure: the
    // full read made it 1, this one makes it 2.
    EXPECT_EQ(mtd_->read(10 * kErase + 3 * kPage + 1000, small), 10);
    ASSERT_EQ(mtd_->eccStats(stats), 0);
    EXPECT_EQ(stats.failed, 2u);
    ASSERT_EQ(mtd_->read(10 * kErase + 4 * kPage, page), kPage);
    EXPECT_EQ(page, std::vector<uint8_t>(kPage, 0xFF));
    ASSERT_EQ(mtd_->eccStats(stats), 0);
    EXPECT_EQ(stats.failed, 2u);

    // Programming does not mend a torn page; erasing does.
    EXPECT_EQ(mtd_->write(10 * kErase + 3 * kPage, std::vector<uint8_t>(kPage, 0)), kPage);
    EXPECT_EQ(mtd_->read(10 * kErase + 3 * kPage, page), kPage);
    ASSERT_EQ(mtd_->eccStats(stats), 0);
    EXPECT_EQ(stats.failed, 3u);
    ASSERT_EQ(mtd_->erase(10), 0);
    EXPECT_EQ(mtd_->read(10 * kErase + 3 * kPage, page), kPage);
    ASSERT_EQ(mtd_->eccStats(stats), 0);
    EXPECT_EQ(stats.failed, 3u);
}

TEST_F(FlashServerTest, PowerCutDuringEraseTearsTheBlock) {
    // Zero operations may complete, so the very next one is cut. An erase cut like this is not
    // counted in erases.
    control().cutAfterOps = 0;
    EXPECT_EQ(mtd_->erase(11), -EIO);
    EXPECT_EQ(control().dead, 1u);
    EXPECT_EQ(control().counters[11].erases, 0u);
    PowerOnFlash(control());
    std::vector<uint8_t> block(kErase);
    ASSERT_EQ(mtd_->read(11 * kErase, block), kErase);  // every page of the block fails its ECC
    // The first half of the block is already erased, 65536 bytes of 0xFF. What the other half
    // holds is not checked.
    EXPECT_EQ(std::count(block.begin(), block.begin() + kErase / 2, 0xFF), kErase / 2);
    mtd_ecc_stats stats{};
    ASSERT_EQ(mtd_->eccStats(stats), 0);
    // One request over the whole block adds a failure for each of its 131072 / 2048 = 64 pages.
    // The read of block 12 then adds none, so the tear stays within block 11.
    EXPECT_EQ(stats.failed, kErase / kPage);
    ASSERT_EQ(mtd_->read(12 * kErase, block), kErase);
    ASSERT_EQ(mtd_->eccStats(stats), 0);
    EXPECT_EQ(stats.failed, kErase / kPage);
}

// ECCGETSTATS: uncorrectable pages in `failed`, corrected bitflips in
// `corrected` with the data returned as programmed, bad blocks counted; a
// device without ECC statistics refuses the request.
TEST_F(FlashServerTest, EccStatistics) {
    control().faults[3].bad = 1;
    // Bit n stands for page n of the block: 1u << 2 marks page 2, and 0b1010 below marks pages 1
    // and 3.
    control().tornPages[6] = 1u << 2;      // an uncorrectable page
    control().flippedPages[7] = 0b1010u;   // two pages with a corrected bitflip
    std::vector<uint8_t> block(kErase);
    ASSERT_EQ(mtd_->read(6 * kErase, block), kErase);
    ASSERT_EQ(mtd_->read(7 * kErase, block), kErase);
    const std::vector<uint8_t> image = Pattern(kFlashSize, 1);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), image.begin() + 7 * kErase));
    mtd_ecc_stats stats{};
    ASSERT_EQ(mtd_->eccStats(stats), 0);
    EXPECT_EQ(stats.failed, 1u);
    EXPECT_EQ(stats.corrected, 2u);
    EXPECT_EQ(stats.badblocks, 1u);
    EXPECT_EQ(stats.bbtblocks, 0u);
    EXPECT_EQ(server_->log().back(), "eccstats");

    // Erasing ends both.
    ASSERT_EQ(mtd_->erase(6), 0);
    ASSERT_EQ(mtd_->erase(7), 0);
    EXPECT_EQ(control().tornPages[6], 0u);
    EXPECT_EQ(control().flippedPages[7], 0u);

    control().eccStatsErrno = ENOTTY;
    EXPECT_EQ(mtd_->eccStats(stats), -ENOTTY);
}

// A worn cell: every erase leaves it at 0 and still succeeds; a program
// that wants a 1 there completes, its page then fails its ECC and reads
// back as stored. A page that wants the cell at 0 is sound.
TEST_F(FlashServerTest, StuckCellSurvivesErasesAndFailsTheEccOfItsPage) {
    control().stuckBlock = 4;
    control().stuckByte = kPage + 5;  // in the second page
    ASSERT_EQ(mtd_->erase(4), 0);
    std::vector<uint8_t> block(kErase);
    ASSERT_EQ(mtd_->read(4 * kErase, block), kErase);
    EXPECT_EQ(block[kPage + 5], 0x00);
    EXPECT_EQ(block[kPage + 4], 0xFF);
    ASSERT_EQ(mtd_->write(4 * kErase, std::vector<uint8_t>(2 * kPage, 0xA5)), 2 * kPage);
    ASSERT_EQ(mtd_->read(4 * kErase, block), kErase);
    EXPECT_EQ(block[kPage + 5], 0x00);
    EXPECT_EQ(block[kPage + 4], 0xA5);
    EXPECT_EQ(control().tornPages[4], uint64_t{1} << 1);
    ASSERT_EQ(mtd_->erase(4), 0);
    EXPECT_EQ(control().tornPages[4], 0u);
    std::vector<uint8_t> zeroThere(kPage, 0xA5);
    zeroThere[5] = 0;
    ASSERT_EQ(mtd_->write(4 * kErase + kPage, zeroThere), kPage);
    EXPECT_EQ(control().tornPages[4], 0u);
}

TEST_F(FlashServerTest, EraseMustCoverWholeBlocks) {
    const erase_info_user rows[] = {
        {4 * kErase + kPage, kErase},  // start inside a block
        {4 * kErase, kErase / 2},      // part of a block
        {4 * kErase, kErase + kPage},  // a block and a page of the next
    };
    // The region is a copy because the request takes a pointer to memory that is not const.
    for (erase_info_user region : rows) {
        EXPECT_EQ(mtd_->request(MEMERASE, &region), -EINVAL) << region.start << " " << region.length;
    }
    // The third row covers block 4 completely, yet it is not erased either: the range is checked
    // before a block is touched.
    EXPECT_EQ(control().counters[4].erases, 0u);
    EXPECT_EQ(control().counters[5].erases, 0u);
    // One request may span several blocks, and each block counts its own erase.
    erase_info_user two{4 * kErase, 2 * kErase};
    EXPECT_EQ(mtd_->request(MEMERASE, &two), 0);
    EXPECT_EQ(control().counters[5].erases, 1u);
}

// With a timing profile every read, program and erase takes at least the
// chip's time: per page tR and the page over the bus, per page the bus and
// tPROG, per block tBERS. Requests the driver answers from memory and
// refused requests take none, which only the figures of the bench show.
TEST_F(FlashServerTest, NandTimingHoldsEachRequestForTheChipsTime) {
    // This replaces the server that SetUp started without a profile.
    StartServer(kSlcTypicalProfile);
    const NandTiming timing = ParseNandTiming(kSlcTypicalProfile);
    EXPECT_EQ(timing.readUs, 25u);
    EXPECT_EQ(timing.programUs, 250u);
    EXPECT_EQ(timing.eraseUs, 2000u);
    EXPECT_EQ(timing.busMbPerS, 40.0);
    // The measured time also contains the system call and the scheduling, so the tests set lower
    // bounds only. steady_clock is not moved by changes of the system time.
    auto took = [](auto request) {
        auto start = std::chrono::steady_clock::now();
        request();
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    };
    // 1 MB/s is one byte per microsecond, so a page takes 2048 / 40 = 51.2 microseconds on the
    // bus. Programming the 64 pages of a block then needs at least 64 * 301.2 = 19276.8.
    const double pageOverBus = 2048 / 40.0;  // microseconds
    EXPECT_GE(took([&] { EXPECT_EQ(mtd_->erase(4), 0); }), 2000.0);
    std::vector<uint8_t> block = Pattern(kErase, 9);
    EXPECT_GE(took([&] { EXPECT_EQ(mtd_->write(4 * kErase, block), static_cast<ssize_t>(kErase)); }),
              64 * (pageOverBus + 250));
    // Read from the last byte of page 0, the 2050 bytes split into 1 + 2048 + 1. Three pages are
    // touched and charged in full, 3 * 76.2 = 228.6 microseconds, and across[1] is the first byte
    // of page 1.
    std::vector<uint8_t> across(kPage + 2);  // the end of one page, a whole one, the start of a third
    EXPECT_GE(took([&] { EXPECT_EQ(mtd_->read(4 * kErase + kPage - 1, across), static_cast<ssize_t>(across.size())); }),
              3 * (25 + pageOverBus));
    EXPECT_EQ(across[1], block[kPage]) << "the data is the chip's, timed or not";

    // The time of each request from the profile, as the server takes it.
    EXPECT_EQ(NandReadNs(timing, kPage - 1, kPage + 2), 3 * (25000 + 51200u));
    EXPECT_EQ(NandProgramNs(timing, kErase), 64 * (250000 + 51200u));
    EXPECT_EQ(NandEraseNs(timing, 2), 4000000u);
}

TEST(NandTimingTest, ProfilesAreParsedStrictly) {
    // Each row pairs a profile with the full message it must raise. Faults within a line carry the
    // line number; the rows from the unknown key on have well-formed lines and fail on a key or
    // its value.
    const char *wrong[][2] = {
        {"page_size = 2048\n", "the profile lacks block_size"},
        {"page_size 2048\n", "line 1: not a \"key = value\" line"},
        {"read_us = fast\n", "line 1: read_us takes a number from 0 to 10^9, not \"fast\""},
        {"read_us = 1\nread_us = 2\n", "line 2: read_us is given twice"},
        {"page_size=2048\nblock_size=131072\nread_us=25\nprogram_us=250\nerase_us=2000\nbus_mb_per_s=40\ncolour=3\n",
         "unknown key colour"},
        {"page_size=2048\nblock_size=1000\nread_us=25\nprogram_us=250\nerase_us=2000\nbus_mb_per_s=40\n",
         "block_size must be a whole number of pages"},
        {"page_size=2048\nblock_size=131072\nread_us=2.5\nprogram_us=250\nerase_us=2000\nbus_mb_per_s=40\n",
         "read_us takes a whole number"},
        {"page_size=2048\nblock_size=131072\nread_us=25\nprogram_us=250\nerase_us=2000\nbus_mb_per_s=0\n",
         "bus_mb_per_s must be above 0"},
    };
    for (const auto &row : wrong) {
        try {
            ParseNandTiming(row[0]);
            // Reached when the parser accepts the text, which would otherwise pass unnoticed.
            ADD_FAILURE() << row[0];
        } catch (const std::invalid_argument &error) {
            EXPECT_STREQ(error.what(), row[1]);
        }
    }
    // Accepted forms: a comment on a line of its own or behind a value, blanks before it, and a
    // fraction for the bus speed. That fraction counts: 2048 / 12.5 = 163.84 microseconds, the
    // 163840 ns expected below.
    NandTiming own = ParseNandTiming(" # a slow chip\npage_size=2048\nblock_size=131072\nread_us=60 # tR\n"
                                     "program_us=900\nerase_us=5000\nbus_mb_per_s=12.5\n");
    EXPECT_EQ(own.readUs, 60u);
    EXPECT_EQ(NandReadNs(own, 0, 2048), 60000u + 163840u);
}

TEST(FlashImageTest, ChecksumHasNoFinalComplement) {
    const uint8_t abc[] = {'a', 'b', 'c'};
    // The usual CRC-32 of "abc" is 0x352441C2; this is its bitwise complement, as the last
    // inversion is left out. For the same reason empty input gives the start value 0xFFFFFFFF.
    EXPECT_EQ(FlashImage::Checksum(abc, 3), 0xCADBBE3Du);
    EXPECT_EQ(nvtest::Checksum(abc, 3), 0xCADBBE3Du);  // the tests' own oracle agrees
    const std::vector<uint8_t> zeros(28, 0), ones(28, 0xFF);
    EXPECT_EQ(FlashImage::Checksum(zeros.data(), 28), 0x7F8F8816u);
    EXPECT_EQ(FlashImage::Checksum(ones.data(), 28), 0x7F1CDCE2u);
    EXPECT_EQ(FlashImage::Checksum(nullptr, 0), 0xFFFFFFFFu);

    // A record is 28 bytes of text filled up with zeros, then their checksum with the low byte
    // first. The empty text therefore ends in 16 88 8F 7F, the 0x7F8F8816 found above for 28
    // zeros.
    std::array<uint8_t, 32> record = FlashImage::Record("");
    EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.end()),
              (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    0, 0x16, 0x88, 0x8F, 0x7F}));
    // 28 characters would fill the text field and leave no room for the closing zero.
    EXPECT_THROW(FlashImage::Record(std::string(28, 'x')), std::invalid_argument);
}

uint32_t Le32(const std::vector<uint8_t> &bytes, size_t at) {
    // Each byte is widened before its shift; as an int, a high byte of 0x80 or more would not fit
    // after << 24. The caller must leave four bytes from at to the end.
    return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
           uint32_t{bytes[at + 3]} << 24;
}

TEST(FlashImageTest, SingleBlockRecordStandsInSwappedHalves) {
    FlashImage image;
    ImageDescription description;
    description.version = "boot-9.9.9";
    description.data = {1, 2, 3};
    description.recordLength = 280;
    description.furtherBytes = {0xAA, 0xBB};
    image.writeSingleImage(2, description);
    const std::vector<uint8_t> &bytes = image.bytes();
    size_t block = 2 * kErase;
    // The record of 280 bytes fills the end of the block, and its halves of 140 are exchanged: the
    // first, with the lengths and the version, starts at 131072 - 140 = 130932, the second, with
    // the further bytes, at 131072 - 280 = 130792.
    EXPECT_EQ(Le32(bytes, block + 130932), 280u);
    EXPECT_EQ(Le32(bytes, block + 130936), 3u);
    EXPECT_EQ(Le32(bytes, block + 130940), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&bytes[block + 130944])), "boot-9.9.9");
    EXPECT_EQ(bytes[block + 130792], 0xAA);
    EXPECT_EQ(bytes[block + 130793], 0xBB);
    EXPECT_EQ(bytes[block + 130794], 0x00);
    // SHA-256 of 01 02 03 ends the block.
    const std::vector<uint8_t> expected = {0x03, 0x90, 0x58, 0xc6, 0xf2, 0xc0, 0xcb, 0x49};
    // The digest takes the last 32 bytes of the block; its first eight are compared.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + block + kErase - 32));
}

TEST(FlashImageTest, PairImageStreamsOverGoodBlocks) {
    FlashImage image;
    ImageDescription description;
    description.version = "app-1";
    // With the 140 bytes in front of the data the stream is 131222 bytes long. Block 8 takes
    // 131072 of them, and the other 150 go to offsets 0 to 149 of block 10.
    description.data = std::vector<uint8_t>(kErase + 10, 0x42);
    image.writePairImage(7, description, {9});
    const std::vector<uint8_t> &bytes = image.bytes();
    EXPECT_EQ(Le32(bytes, 8 * kErase), 140u);
    EXPECT_EQ(Le32(bytes, 8 * kErase + 8), 1u);
    EXPECT_EQ(bytes[8 * kErase + 140], 0x42);
    EXPECT_EQ(bytes[9 * kErase], 0xFF);              // the bad block is passed over
    EXPECT_EQ(bytes[10 * kErase + 149], 0x42);       // the stream's last byte
    EXPECT_EQ(bytes[10 * kErase + 150], 0xFF);
}

TEST(FlashImageTest, StandardImageHoldsTableItemsAndRootFsRecords) {
    FlashImage image = FlashImage::Standard();
    const std::vector<uint8_t> &bytes = image.bytes();
    ASSERT_EQ(bytes.size(), 64u * kErase);
    // A table entry is eight bytes, the offset and then the size. Partition 9 starts at block 40
    // and has 24 blocks, so it ends with the image at block 64.
    EXPECT_EQ(Le32(bytes, 7 * 8), 8 * kErase);   // partition 7
    EXPECT_EQ(Le32(bytes, 9 * 8), 40 * kErase);  // partition 9 offset
    EXPECT_EQ(Le32(bytes, 9 * 8 + 4), 24 * kErase);

    auto record = [&](size_t at) { return std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + 32); };
    auto expect = [](const std::string &text) {
        std::array<uint8_t, 32> r = nvtest::RecordBytes(text);
        return std::vector<uint8_t>(r.begin(), r.end());
    };
    // Factory items count from 200 at offset 65536, with 32 bytes each, so item 292 lies at 65536
    // + 92 * 32 = 68480.
    EXPECT_EQ(record(65536 + (292 - 200) * 32), expect("0"));
    EXPECT_EQ(record(65536 + (202 - 200) * 32), expect("02:1a:2b:3c:4d:5e"));
    for (uint32_t p = 4; p <= 6; ++p) {
        size_t block = size_t{p} * kErase;
        EXPECT_EQ(record(block), expect("0")) << p;
        EXPECT_EQ(record(block + 32), expect("1")) << p;
        // The 140-byte record as hexadecimal text from base 115:
        // lengths 140 and 23, kind 1, then the version text "rfs-..."
        EXPECT_EQ(record(block + (115 - 100) * 32), expect("8C0000001700000001000000726")) << p;
        // The checksum covers everything from offset 16416 to the end of the block: 16416 + 114656
        // = 131072.
        EXPECT_EQ(Le32(bytes, block + 16384), nvtest::Checksum(&bytes[block + 16416], 114656)) << p;
    }
    // The first root file system's version text, decoded from items 115.. (bytes 12..).
    std::string hex;
    for (uint32_t item = 115; item <= 125; ++item)
        hex += reinterpret_cast<const char *>(&bytes[4 * kErase + (item - 100) * 32]);
    ASSERT_EQ(hex.size(), 280u);
    std::string version;
    // The version starts at byte 12, behind three 32-bit fields, and has room for 96 bytes, 12 to
    // 107. Two digits make a byte, and 00 ends the text early.
    for (size_t i = 12; i < 108 && hex.substr(2 * i, 2) != "00"; ++i)
        version += static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    EXPECT_EQ(version, "rfs-2.4.1+");
}

// The standard image read back through the library inside a device, which
// parses it with code of its own.
TEST(FlashImageTest, StandardImageIsAcceptedByTheLibrary) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!MtdRequestsReachTheKernel()) GTEST_SKIP() << "the emulator does not pass MTD requests on";
    DeviceDescription description;
    description.flash = FlashDescription{};
    description.flash->image = FlashImage::Standard().bytes();
    Device device(description);
    RunResult result = device.call({"pread 1 131072", "pread 3 131072", "pread 4 131072", "pread 6 131072",
                                    "pread 7 1048576", "pread 8 1048576", "read 292", "read 202", "read 100",
                                    "version 0 96", "version 1 96", "version 2 96", "version-raw 3 96",
                                    "version 4 96"});
    // The whole output is compared, not just the result lines, so a complaint printed by the
    // library would fail the test too.
    EXPECT_EQ(result.out, "= pread 1 131072 -> 0\n"
                          "= pread 3 131072 -> 0\n"
                          "= pread 4 131072 -> 0\n"
                          "= pread 6 131072 -> 0\n"
                          "= pread 7 1048576 -> 0\n"
                          "= pread 8 1048576 -> 0\n"
                          "= read 292 -> 0 \"0\"\n"
                          "= read 202 -> 0 \"02:1a:2b:3c:4d:5e\"\n"
                          "= read 100 -> 0 \"0\"\n"
                          "= version 0 96 -> 0 \"boot-1.0.3\"\n"
                          "= version 1 96 -> 0 \"app-2.4.1\"\n"
                          "= version 2 96 -> 0 \"app-2.3.9\"\n"
                          "= version-raw 3 96 -> 0 \"rfs-2.4.1+\"\n"
                          "= version 4 96 -> 0 \"rfs-2.3.9\"\n");
    // The answers came from the flash, and reading a sound image did not make the library erase
    // the block.
    EXPECT_GT(device.flash().counters[4].reads, 0u);
    EXPECT_EQ(device.flash().counters[4].erases, 0u);
}

}  // namespace
}  // namespace nvsim
