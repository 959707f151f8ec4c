// The shared region: who creates it, with which mode and group, how
// attachers wait for the creator, and its layout as other processes see it.
#include <fcntl.h>
#include <pthread.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

using nvtest::Calls;
using nvtest::Log;

namespace {

// The shared region's layout on the build's own platform.
struct CacheImage {
    uint32_t ready;
    pthread_rwlock_t lock;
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
    EXPECT_EQ(image.ready, 1u);
    EXPECT_EQ(image.dirty[9], 1u << 8) << "item 296 is bit 8 of the tenth word";
    EXPECT_EQ(image.dirty[1], 1u) << "item 32 is bit 0 of the second word";
    EXPECT_EQ(image.dirty[0], 1u << 30);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(image.items[30]), 32), nvtest::Record("hello"));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(image.items[296]), 32), nvtest::Record("last"));
}

// Both processes load the library while the first is still loading: one
// runs the loader, the other waits for it and then reads the loaded item.
TEST(Cache, TwoProcessesLoadingAtOnce) {
    nvsim::DeviceDescription description;
    description.bootEnv["kelmo_GEN_VER"] = "gen-7\n";
    description.fwPrintenvDelayMs = 300;  // the load takes about 1.5 s
    nvsim::Device device(description);

    auto started = std::chrono::steady_clock::now();
    nvsim::Process first = device.startCall({"read 209"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    nvsim::Process second = device.startCall({"read 209"});
    nvsim::RunResult a = device.wait(first);
    nvsim::RunResult b = device.wait(second);
    auto elapsed = std::chrono::steady_clock::now() - started;

    const std::string read = "= read 209 -> 0 \"gen-7\"\n";
    EXPECT_NE(a.out.find(read), std::string::npos) << a.out;
    EXPECT_NE(b.out.find(read), std::string::npos) << b.out;
    EXPECT_EQ(device.readFile("/sim/fw_printenv.log"),
              "kelmo_ID_LCD_GLASS\nethaddr\nkelmo_MODEL_NUM\nkelmo_HW_VER\nkelmo_GEN_VER\n");
    EXPECT_GE(elapsed, std::chrono::milliseconds(1500));
}

// A region that its creator never marked ready: an attacher gives up after
// ten one-second sleeps, or succeeds when the mark comes before its last look.
class StaleRegion : public ::testing::Test {
protected:
    void SetUp() override {
        device_.writeFile(kCachePath, std::string(sizeof(CacheImage), '\0'), 0660);
        ASSERT_EQ(chown(device_.hostPath(kCachePath).c_str(), 0, device_.craftGid()), 0);
    }
    void MarkReady() {
        int fd = open(device_.hostPath(kCachePath).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        uint32_t one = 1;
        ASSERT_EQ(pwrite(fd, &one, sizeof one, offsetof(CacheImage, ready)), static_cast<ssize_t>(sizeof one));
        close(fd);
    }
    nvsim::Device device_;
};

TEST_F(StaleRegion, AttacherTimesOut) {
    auto started = std::chrono::steady_clock::now();
    nvsim::RunResult result = device_.call({"read 0"});
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(nvtest::Masked(result.out),
              Log("OpenCache", "cache", "Timed out waiting for initialization to complete\n") +
                  Log("ReadLock", "cache", "No cache\n") + Log("ReadCache", "cache", "No cache\n") +
                  Log("Unlock", "cache", "No cache\n") + "= read 0 -> -1 \"\"\n");
    EXPECT_GE(elapsed, std::chrono::seconds(10));
    EXPECT_EQ(device_.readFile("/sim/fw_printenv.log"), "") << "an attacher never loads";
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
                  Log("ReadLock", "cache", "No cache\n") + Log("ReadCache", "cache", "No cache\n") +
                  Log("Unlock", "cache", "No cache\n") + "= read 0 -> -1 \"\"\n");
    EXPECT_EQ(device.readFile("/sim/fw_printenv.log"), "") << "the load stops at the nvdata file";
    EXPECT_EQ(ReadRegion(device).ready, 1u);

    EXPECT_EQ(Calls(device, {"read 202", "write 60 x", "read 60"}),
              Log("RetrieveItem", "item", "Checksum mismatch, expected=0x00000000, calculated=0x7f8f8816\n") +
                  Log("ReadCache", "cache", "Failed to read item 202 from cache\n") + "= read 202 -> -1 \"\"\n" +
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

}  // namespace
