// SPDX-License-Identifier: MIT
// The shared region: who creates it, with which mode and group, how
// attachers wait for the creator, and its layout as other processes see it.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "owners.h"
#include "support.h"

using nvtest::Calls;
using nvtest::Lines;
using nvtest::Log;

namespace {

// The shared region's layout on the build's own platform.
struct CacheImage {
    uint32_t ready;
    pthread_rwlock_t lock;  // the slot of the cache lock: the platform's rwlock size
    uint32_t dirty[10];
    uint8_t items[297][32];
};
constexpr const char *kCachePath = "/dev/shm/libnvkeep_cache";

CacheImage ReadRegion(const nvsim::Device &device) {
    CacheImage image;
    std::string bytes = device.readFile(kCachePath);
    EXPECT_EQ(bytes.size(), sizeof image);
    memcpy(&image, bytes.data(), std::min(bytes.size(), sizeof image));
    return image;
}

// User and system time of a running process, in clock ticks.
long CpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

class CacheModeTest : public ::testing::TestWithParam<mode_t> {};

TEST_P(CacheModeTest, CreatedWithGroupCraftAndMode0660) {
    nvsim::Device device;
    nvsim::RunOptions options;
    options.umask = GetParam();
    ASSERT_EQ(device.call({"read 5"}, options).status, 0);
    struct stat region;
    ASSERT_EQ(stat(device.hostPath(kCachePath).c_str(), &region), 0);
    EXPECT_EQ(region.st_mode & 07777, 0660u);
    EXPECT_EQ(region.st_gid, device.craftGid());
    EXPECT_EQ(region.st_uid, 0u);
    EXPECT_EQ(static_cast<size_t>(region.st_size), sizeof(CacheImage));
}

INSTANTIATE_TEST_SUITE_P(Umasks, CacheModeTest, ::testing::Values(0, 022, 077, 0777),
                         [](const ::testing::TestParamInfo<mode_t> &row) {
                             return "Umask" + nvtest::Octal(row.param);
                         });

// Other processes of the phone read the region byte for byte: the ready
// flag, one dirty bit per item, and records at fixed places.
TEST(Cache, LayoutSeenByOtherProcesses) {
    nvsim::Device device;
    device.call({"write 296 last", "write 32 x", "write 30 hello"});
    CacheImage image = ReadRegion(device);
    EXPECT_EQ(image.ready, 2u);
    EXPECT_EQ(image.dirty[9], 1u << 8) << "item 296 is bit 8 of the tenth word";
    EXPECT_EQ(image.dirty[1], 1u) << "item 32 is bit 0 of the second word";
    EXPECT_EQ(image.dirty[0], 1u << 30);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(image.items[30]), 32), nvtest::Record("hello"));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(image.items[296]), 32), nvtest::Record("last"));
}

// Both processes load the library while the first is still loading: one
// runs the loader, the other waits for it and then reads the loaded item.
TEST(Cache, TwoProcessesLoadingAtOnce) {
    nvsim::DeviceDescription description = nvtest::PhoneDescription();
    description.bootEnv["kelmo_GEN_VER"] = "gen-7\n";
    description.fwPrintenvDelayMs = 300;  // the load takes about 1.5 s
    nvsim::Device device(description);

    auto started = std::chrono::steady_clock::now();
    nvsim::Process first = device.startCall({"read 209"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    nvsim::Process second = device.startCall({"read 209"});
    // Its first read waits for the load, asleep: a second later it has
    // used little of the processor.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LT(CpuTicks(second.pid), sysconf(_SC_CLK_TCK) / 3) << "the waiting reader spins";
    nvsim::RunResult a = device.wait(first);
    nvsim::RunResult b = device.wait(second);
    auto elapsed = std::chrono::steady_clock::now() - started;

    const std::string read = "= read 209 -> 0 \"1.2\"\n";  // from the factory area, read last
    EXPECT_EQ(a.out, read);
    EXPECT_EQ(b.out, read);
    EXPECT_EQ(device.readFile("/sim/fw_printenv.log"),
              "kelmo_ID_LCD_GLASS\nethaddr\nkelmo_MODEL_NUM\nkelmo_HW_VER\nkelmo_GEN_VER\n");
    EXPECT_GE(elapsed, std::chrono::milliseconds(1500));
}

// A region that its creator never marked ready (it died first): an attacher
// gives up after ten one-second sleeps, or succeeds when the mark comes
// before its last look. Root's attacher then replaces the region with one
// it creates and loads.
class StaleRegion : public ::testing::Test {
protected:
    void SetUp() override {
        device_.writeFile(kCachePath, std::string(sizeof(CacheImage), '\0'), 0660);
        ASSERT_EQ(chown(device_.hostPath(kCachePath).c_str(), 0, device_.craftGid()), 0);
    }
    void MarkReady() {
        const nvkeep::Descriptor fd(open(device_.hostPath(kCachePath).c_str(), O_WRONLY));
        ASSERT_GE(fd.get(), 0);
        uint32_t loaded = 2;
        ASSERT_EQ(pwrite(fd.get(), &loaded, sizeof loaded, offsetof(CacheImage, ready)), static_cast<ssize_t>(sizeof loaded));
    }
    nvsim::Device device_;
};

TEST_F(StaleRegion, OtherUsersTimeOut) {
    nvsim::RunOptions member;
    member.uid = 1000;
    member.gid = device_.craftGid();
    auto started = std::chrono::steady_clock::now();
    nvsim::RunResult result = device_.call({"read 0"}, member);
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(nvtest::Masked(result.out),
              Log("OpenCache", "cache", "Timed out waiting for initialization to complete\n") +
                  Log("ReadLock", "cache", "No cache\n") + Log("ReadCache", "cache", "No cache\n") +
                  Log("Unlock", "cache", "No cache\n") + "= read 0 -> -1 \"\"\n");
    EXPECT_GE(elapsed, std::chrono::seconds(10));
    EXPECT_EQ(device_.readFile("/sim/fw_printenv.log"), "") << "an attacher never loads";
}

TEST_F(StaleRegion, RootReplacesItAfterTheWait) {
    nvsim::Device fresh;
    const std::string firstProcess = nvtest::Masked(fresh.call({"read 0"}).out);
    auto started = std::chrono::steady_clock::now();
    nvsim::RunResult result = device_.call({"read 0"});
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(nvtest::Masked(result.out),
              Log("OpenCache", "cache", "Timed out waiting for initialization to complete\n") +
                  Log("OpenCache", "cache", "Removing /libnvkeep_cache: it was never made ready\n") + firstProcess);
    EXPECT_EQ(ReadRegion(device_).ready, 2u);
    // The next process finds the new region loaded.
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(Calls(device_, {"write 30 x", "read 30"}),
              Log("ValidateAndCompareItem", "item", "checksum mismatch, expected=0x00000000, calculated=0x7f8f8816\n") +
                  "= write 30 x -> 0\n= read 30 -> 1 \"x\"\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST_F(StaleRegion, AttacherSeesReadyAtItsLastLook) {
    nvsim::Process attacher = device_.startCall({"write 30 late", "read 30"});
    std::this_thread::sleep_for(std::chrono::milliseconds(9500));
    MarkReady();
    nvsim::RunResult result = device_.wait(attacher);
    EXPECT_EQ(nvtest::Masked(result.out),
              Log("ValidateAndCompareItem", "item",
                  "checksum mismatch, expected=0x00000000, calculated=0x7f8f8816\n") +
                  "= write 30 late -> 0\n= read 30 -> 1 \"late\"\n");
}

// A failed load leaves the creator without a cache, but the region is ready
// and unlocked: later processes use it with what the loader filled in.
TEST(Cache, FailedLoadLeavesRegionUsable) {
    nvsim::DeviceDescription description;
    description.nvdataDir = false;
    description.bootEnv["ethaddr"] = "02:11:22:33:44:55\n";
    nvsim::Device device(description);
    EXPECT_EQ(nvtest::Masked(device.call({"read 0"}).out),
              Log("OpenNvdata", "nvdata", "Failed to open /KelmoDir/nvdata/EEPROM.dat, errno=2\n") +
                  nvtest::NoFlashAtLoad() + Log("ReadLock", "cache", "No cache\n") +
                  Log("ReadCache", "cache", "No cache\n") + Log("Unlock", "cache", "No cache\n") +
                  "= read 0 -> -1 \"\"\n");
    EXPECT_EQ(device.readFile("/sim/fw_printenv.log"),
              "kelmo_ID_LCD_GLASS\nethaddr\nkelmo_MODEL_NUM\nkelmo_HW_VER\nkelmo_GEN_VER\n")
        << "the load goes on after the nvdata file";
    EXPECT_EQ(ReadRegion(device).ready, 2u);

    EXPECT_EQ(Calls(device, {"read 202", "write 60 x", "read 60"}),
              "= read 202 -> 0 \"02:11:22:33:44:55\"\n" +
                  Log("ValidateAndCompareItem", "item",
                      "checksum mismatch, expected=0x00000000, calculated=0x7f8f8816\n") +
                  "= write 60 x -> 0\n= read 60 -> 1 \"x\"\n");
}

// Writers in several processes at once: the lock keeps every record and
// every dirty bit, also of items that share a bitmap word.
TEST(Cache, ConcurrentWritersLoseNothing) {
    nvsim::Device device;
    device.call({"echo load"});
    constexpr int kWriters = 4;
    std::vector<nvsim::Process> writers;
    for (int w = 0; w < kWriters; ++w) {
        std::vector<std::string> commands;
        for (int round = 0; round < 40; ++round) {
            for (int i = 26 + w; i < 100; i += kWriters) {
                commands.push_back("write " + std::to_string(i) + " w" + std::to_string(w) + "r" + std::to_string(round));
            }
        }
        writers.push_back(device.startCall(commands));
    }
    for (nvsim::Process &writer : writers) EXPECT_EQ(device.wait(writer).status, 0);

    std::vector<std::string> reads;
    std::string expected;
    for (int i = 26; i < 100; ++i) {
        reads.push_back("read " + std::to_string(i));
        expected += "= read " + std::to_string(i) + " -> 1 \"w" + std::to_string((i - 26) % kWriters) + "r39\"\n";
    }
    EXPECT_EQ(Calls(device, reads), expected);
    CacheImage image = ReadRegion(device);
    EXPECT_EQ(image.dirty[0], 0xFC000000u);  // 26..31
    EXPECT_EQ(image.dirty[1], 0xFFFFFFFFu);
    EXPECT_EQ(image.dirty[2], 0xFFFFFFFFu);
    EXPECT_EQ(image.dirty[3], 0x0000000Fu);  // 96..99
}

// Readers and writers at once: no reader ever sees a record that a writer
// has half written (the writers hold the lock for writing, not reading).
TEST(CacheLockSemantics, ReadersNeverSeeHalfWrittenRecords) {
    nvsim::Device device;
    device.call({"write 30 start"});
    const std::string a(27, 'a'), b(27, 'b');
    std::vector<nvsim::Process> writers, readers;
    for (int w = 0; w < 2; ++w) {
        std::vector<std::string> commands;
        for (int round = 0; round < 5000; ++round) commands.push_back("write 30 " + ((round + w) % 2 ? a : b));
        writers.push_back(device.startCall(commands));
    }
    for (int r = 0; r < 2; ++r) readers.push_back(device.startCall(std::vector<std::string>(10000, "read 30")));
    for (nvsim::Process &writer : writers) EXPECT_EQ(device.wait(writer).status, 0);
    int reads = 0, whole = 0;
    for (nvsim::Process &reader : readers) {
        nvsim::RunResult result = device.wait(reader);
        EXPECT_EQ(result.status, 0) << result.err;
        for (const std::string &line : Lines(result.out)) {
            ++reads;
            if (line == "= read 30 -> 1 \"" + a + "\"\n" || line == "= read 30 -> 1 \"" + b + "\"\n" ||
                line == "= read 30 -> 1 \"start\"\n") {
                ++whole;
            } else if (reads - whole <= 3) {
                ADD_FAILURE() << nvtest::Masked(line);  // the first few
            }
        }
    }
    EXPECT_EQ(reads, 20000);
    EXPECT_EQ(whole, reads);
}

// Readers take no lock: a reader that comes while a writer waits for the
// writer side reads the value from before that write (a valid order of the
// two calls), and at once. Writers still queue: the write lands after the
// raw read that holds the writer side, whose flash read the tracer delays.
TEST(CacheLockSemantics, ReaderGoesOnWhileAWriterWaits) {
    nvsim::Device device(nvtest::PhoneDescription());
    device.call({"write 30 old"});
    nvsim::RunOptions traced;
    traced.env.push_back("ASAN_OPTIONS=detect_leaks=0");  // LeakSanitizer cannot run under ptrace
    nvsim::Process slowReader =
        device.start({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", "/dev/mtd0", "-e",
                      "inject=read,pread64:delay_enter=3000000:when=1", nvsim::ProbePath(), "echo ready", "rawread 0 4"},
                     traced);
    ASSERT_TRUE(device.waitForOutput(slowReader, "= echo ready -> 0\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    nvsim::Process writer = device.startCall({"write 30 new"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    nvsim::RunOptions prompt;
    prompt.env.push_back("NVCALL_SLOW_MS=1000");
    nvsim::RunResult read = device.call({"read 30"}, prompt);
    EXPECT_EQ(read.out, "= read 30 -> 1 \"old\"\n");
    EXPECT_EQ(read.err, "") << "the read waited";
    EXPECT_TRUE(device.waitForOutput(slowReader, " -> 0 ", 10000));
    EXPECT_EQ(device.wait(writer).out, "= write 30 new -> 0\n");
    EXPECT_EQ(device.wait(slowReader).status, 0);
    EXPECT_EQ(Calls(device, {"read 30"}), "= read 30 -> 1 \"new\"\n");
}

// Loading happens once per boot; a reboot loads again from the tiers.
TEST(Cache, LoadsOncePerBoot) {
    nvsim::Device device;
    device.call({"write 60 x"});
    EXPECT_EQ(Calls(device, {"read 60"}), "= read 60 -> 1 \"x\"\n");
    const std::string oneLoad = "kelmo_ID_LCD_GLASS\nethaddr\nkelmo_MODEL_NUM\nkelmo_HW_VER\nkelmo_GEN_VER\n";
    EXPECT_EQ(device.readFile("/sim/fw_printenv.log"), oneLoad);
    device.reboot();
    EXPECT_EQ(Calls(device, {"read 60"}),
              Log("RetrieveItem", "item", "Checksum mismatch, expected=0x00000000, calculated=0x7f8f8816\n") +
                  Log("ReadCache", "cache", "Failed to read item 60 from cache\n") + "= read 60 -> -1 \"\"\n");
    EXPECT_EQ(device.readFile("/sim/fw_printenv.log"), oneLoad + oneLoad);
}


// No call waits for ever on a lock whose holder died, nor on a boot
// environment tool that never ends.
namespace stuck {

const std::string kLockTimeout =
    "Timed out after 30 s waiting for the cache lock: a living process has held it all that time "
    "(a flash request may be stuck)\n";

nvsim::RunOptions Patient() {
    nvsim::RunOptions options;
    options.timeoutMs = 60000;
    options.env.push_back("ASAN_OPTIONS=detect_leaks=0");  // LeakSanitizer cannot run under ptrace
    return options;
}

// A living committer whose write of the nvdata file hangs (the tracer
// delays it by 34 s): a writer gives up after the limit with the message, a
// reader reads at once.
TEST(StuckLockHolder, WritersGiveUpReadersGoOn) {
    nvsim::DeviceDescription description;
    description.files["/KelmoDir/nvdata/EEPROM.dat"] = {nvtest::NvdataFile({"v0"}), 0640};
    nvsim::Device device(description);
    device.call({"echo load"});
    nvsim::Process stuck = device.start({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P",
                                         "/KelmoDir/nvdata/EEPROM.dat.tmp", "-e", "inject=write:delay_enter=34000000",
                                         nvsim::ProbePath(), "echo ready", "write 0 new", "commit"},
                                        Patient());
    ASSERT_TRUE(device.waitForOutput(stuck, "= write 0 new -> 0\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto started = std::chrono::steady_clock::now();
    nvsim::Process writer = device.startCall({nvtest::kBegin, "write 0 other"}, Patient());
    EXPECT_EQ(Calls(device, {"read 0"}), "= read 0 -> 1 \"new\"\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    nvsim::RunResult written = device.wait(writer);
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(nvtest::AfterBegin(written.out), Log("WriteLock", "cache", kLockTimeout) + "= write 0 other -> -1\n");
    EXPECT_GE(elapsed, std::chrono::seconds(30));
    EXPECT_LT(elapsed, std::chrono::seconds(33));
    EXPECT_EQ(device.wait(stuck).out, "= echo ready -> 0\n= write 0 new -> 0\n= commit -> 0\n");
}

// A boot environment tool that never ends: the loader stops each run after
// its limit, the load fails, and a process that waited on the lock meanwhile
// goes on with the region.
TEST(HungBootEnvTool, LoaderStopsItAndOthersGoOn) {
    nvsim::DeviceDescription description;
    description.files["/KelmoDir/nvdata/EEPROM.dat"] = {nvtest::NvdataFile({"v0"}), 0640};
    description.fwPrintenvDelayMs = 3600 * 1000;
    nvsim::Device device(description);
    auto started = std::chrono::steady_clock::now();
    nvsim::Process loader = device.startCall({"read 0"}, Patient());
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    nvsim::Process waiter = device.startCall({nvtest::kBegin, "read 0"}, Patient());
    nvsim::RunResult loaded = device.wait(loader);
    nvsim::RunResult waited = device.wait(waiter);
    auto elapsed = std::chrono::steady_clock::now() - started;

    std::string expected;
    for (const char *variable : {"kelmo_ID_LCD_GLASS", "ethaddr", "kelmo_MODEL_NUM", "kelmo_HW_VER", "kelmo_GEN_VER"}) {
        expected += Log("ReadEnv", "ubootenv",
                        std::string("Timed out after 4 s waiting for \"/sbin/fw_printenv -n ") + variable +
                            " 2> /dev/null\": stopped it\n");
    }
    expected += nvtest::NoFlashAtLoad() + Log("ReadLock", "cache", "No cache\n") + Log("ReadCache", "cache", "No cache\n") +
                Log("Unlock", "cache", "No cache\n") + "= read 0 -> -1 \"\"\n";
    EXPECT_EQ(nvtest::Masked(loaded.out), expected);
    EXPECT_EQ(nvtest::AfterBegin(waited.out), "= read 0 -> 0 \"v0\"\n");
    EXPECT_LT(elapsed, std::chrono::seconds(28));
}

}  // namespace stuck


namespace region {

const std::string kNoCacheRead = Log("ReadLock", "cache", "No cache\n") + Log("ReadCache", "cache", "No cache\n") +
                                 Log("Unlock", "cache", "No cache\n") + "= read 202 -> -1 \"\"\n";

// A /dev/shm without room for the region: no process dies in its load or
// waits on a lock that a dead loader held; each goes on without a cache,
// and the creator removes the region it could not make ready, so that each
// later process tries again.
TEST(FullShm, EveryProcessGoesOnWithoutCache) {
    nvsim::DeviceDescription description;
    description.shmBytes = 4096;
    nvsim::Device device(description);
    nvsim::RunOptions quick;
    quick.timeoutMs = 20000;
    for (const char *process : {"first", "second"}) {
        SCOPED_TRACE(process);
        auto started = std::chrono::steady_clock::now();
        nvsim::RunResult result = device.call({"read 202"}, quick);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "no wait for a ready mark";
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(nvtest::Masked(result.out),
                  Log("OpenCache", "cache", "Call to posix_fallocate failed, rc=28 (ENOSPC: /dev/shm is full)\n") +
                      kNoCacheRead);
        EXPECT_EQ(device.run({"/bin/ls", "-A", "/dev/shm"}).out, "");
    }
}

// An entry at the region's name that the library did not make. Root
// removes it and creates the region (it could have been planted before
// the first load of the boot); any other process refuses it, and so does
// root for a region of size 0, which its creator may be about to size.
TEST(ForeignRegion, RootReplacesItOthersRefuseIt) {
    struct Row {
        const char *name;
        mode_t mode;
        bool craftGroup;
        size_t size;
        std::string reason;
        bool rootReplaces;
    };
    const std::string size = std::to_string(sizeof(CacheImage));
    const std::vector<Row> rows = {
        {"another group", 0660, false, sizeof(CacheImage), "its group is 1000, not craft (4242)", true},
        {"open to all", 0666, true, sizeof(CacheImage), "its mode is 0666, not 0660", true},
        {"readable by all", 0664, true, sizeof(CacheImage), "its mode is 0664, not 0660", true},
        {"writable by all", 0662, true, sizeof(CacheImage), "its mode is 0662, not 0660", true},
        {"executable by the group", 0670, true, sizeof(CacheImage), "its mode is 0670, not 0660", true},
        {"read-only for the group", 0640, true, sizeof(CacheImage), "its mode is 0640, not 0660", true},
        {"owner only", 0600, true, sizeof(CacheImage), "its mode is 0600, not 0660", true},
        {"set-group-ID", 02660, true, sizeof(CacheImage), "its mode is 02660, not 0660", true},
        {"wrong size", 0660, true, 4096, "its size is 4096, not " + size, true},
        {"never sized", 0660, true, 0, "its size is 0, not " + size, false},
    };
    nvsim::RunOptions member;
    member.uid = 1000;
    member.gid = 4242;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        nvsim::Device device(nvtest::PhoneDescription());
        CacheImage forged{};
        forged.ready = 1;
        memcpy(forged.items[202], nvtest::Record("02:66:66:66:66:66").data(), 32);
        std::string bytes(reinterpret_cast<const char *>(&forged), sizeof forged);
        bytes.resize(row.size, '\0');
        device.writeFile(kCachePath, bytes, row.mode);
        const std::string host = device.hostPath(kCachePath);
        ASSERT_EQ(chown(host.c_str(), device.unprivilegedUid(), row.craftGroup ? device.craftGid() : 1000), 0);
        ASSERT_EQ(chmod(host.c_str(), row.mode), 0);
        const std::vector<uint8_t> flash = device.flashContent();

        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(nvtest::Masked(device.call({"read 202"}, member).out),
                  Log("OpenCache", "cache", "Refusing /libnvkeep_cache: " + row.reason + "\n") + kNoCacheRead);
        nvsim::RunResult root = device.call({"read 202", "writecommit 250 f"});
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "no wait for a ready mark";
        if (row.rootReplaces) {
            EXPECT_EQ(nvtest::Lines(nvtest::Masked(root.out)).front(),
                      Log("OpenCache", "cache", "Removing /libnvkeep_cache: " + row.reason + "\n"));
            EXPECT_EQ(root.out.find("02:66:66"), std::string::npos) << root.out;
            EXPECT_NE(root.out.find("= writecommit 250 f -> 0\n"), std::string::npos) << root.out;
            EXPECT_EQ(ReadRegion(device).ready, 2u);
        } else {
            EXPECT_EQ(nvtest::Masked(root.out),
                      Log("OpenCache", "cache", "Refusing /libnvkeep_cache: " + row.reason + "\n") + kNoCacheRead +
                          Log("WriteLock", "cache", "No cache\n") + Log("WriteCache", "cache", "No cache\n") +
                          Log("DoCancelLocked", "nvkeep", "Not implemented yet!\n") +
                          Log("Unlock", "cache", "No cache\n") + "= writecommit 250 f -> -1\n");
            EXPECT_EQ(device.flashContent(), flash);
        }
    }
}

// Not a regular file at the region's name (a link to a file elsewhere,
// which a creation must never follow): root removes the link, creates the
// region, and the link's target stays as it was.
TEST(ForeignRegion, RootRemovesALinkAndLeavesItsTarget) {
    nvsim::Device device(nvtest::PhoneDescription());
    device.writeFile("/KelmoDir/target", "untouched", 0666);
    ASSERT_EQ(symlink("/KelmoDir/target", device.hostPath(kCachePath).c_str()), 0);
    nvsim::RunResult root = device.call({"read 60"});
    EXPECT_EQ(nvtest::Lines(nvtest::Masked(root.out)).front(),
              Log("OpenCache", "cache", "Removing /libnvkeep_cache: it is not a regular file\n"));
    EXPECT_EQ(device.readFile("/KelmoDir/target"), "untouched");
    EXPECT_EQ(ReadRegion(device).ready, 2u);
}

}  // namespace region

}  // namespace
