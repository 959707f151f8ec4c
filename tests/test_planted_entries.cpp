// SPDX-License-Identifier: MIT
// Entries that any user can plant at the library's fixed paths before the
// boot's load, and processes that are in craft only through a
// supplementary group: the store works all the same.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>

#include "owners.h"
#include "support.h"

using namespace nvtest;

namespace {

constexpr const char *kCachePath = "/dev/shm/libnvkeep_cache";

nvsim::RunOptions User(const nvsim::Device &device) {
    nvsim::RunOptions options;
    options.uid = device.unprivilegedUid();
    options.gid = device.unprivilegedUid();
    return options;
}

// A directory with an entry in it: root cannot remove it, so it goes aside.
TEST(PlantedRegionName, NonEmptyDirectoryGoesAside) {
    nvsim::Device device(PhoneDescription());
    const std::string planted = device.hostPath(kCachePath);
    ASSERT_EQ(mkdir(planted.c_str(), 0777), 0);
    ASSERT_EQ(mkdir((planted + "/inside").c_str(), 0777), 0);
    ASSERT_EQ(chown(planted.c_str(), device.unprivilegedUid(), device.unprivilegedUid()), 0);
    const std::string out = Calls(device, {"writecommit 120 x", "read 120"});
    EXPECT_NE(out.find(Result("writecommit 120 x", 0) + Result("read 120", 0, Quoted("x"))), std::string::npos) << out;
    EXPECT_EQ(Calls(device, {"read 120"}), Result("read 120", 0, Quoted("x")));
    struct stat region {};
    ASSERT_EQ(lstat(planted.c_str(), &region), 0);
    EXPECT_TRUE(S_ISREG(region.st_mode));
}

// A user re-creating a file at the name as fast as it can, while root
// loads: the exclusive create is retried until it wins, in every boot.
TEST(PlantedRegionName, RacingPlanterNeverDeniesTheLoad) {
    nvsim::Device device(PhoneDescription());
    const std::string planted = device.hostPath(kCachePath);
    for (int boot = 0; boot < 10; ++boot) {
        SCOPED_TRACE(boot);
        device.reboot();
        std::atomic<bool> stop{false};
        std::thread planter([&] {
            while (!stop) {
                const nvkeep::Descriptor fd(open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
                if (fd.get() >= 0) {
                    [[maybe_unused]] const int owned =
                        fchown(fd.get(), device.unprivilegedUid(), device.unprivilegedUid());
                }
            }
        });
        const std::string out = Calls(device, {"read 150"});
        stop = true;
        planter.join();
        EXPECT_NE(out.find(Result("read 150", 0, Quoted(""))), std::string::npos) << out;
    }
}

// In craft only through a supplementary group: the process attaches and
// reads (1: the item is dirty; item writes are root's).
TEST(SupplementaryGroup, CraftMemberThroughASupplementaryGroupReads) {
    nvsim::Device device(PhoneDescription());
    EXPECT_EQ(Calls(device, {"write 120 root"}), Result("write 120 root", 0));
    nvsim::RunOptions options = User(device);
    options.groups = {device.craftGid()};
    EXPECT_EQ(Calls(device, {"read 120", "write 120 member"}, options),
              Result("read 120", 1, Quoted("root")) + Log("WriteCache", "cache", "Not root, cannot write\n") +
                  Result("write 120 member", -1));
}


// A FIFO at a fixed path that the library opens: nobody holds its other
// end, so an open or a read that waits would hang the caller for ever.
struct PlantedFifo {
    const char *name;
    const char *path;
    std::vector<std::string> commands;
    std::string expected;  // the last result line
};

class PlantedFifoAt : public ::testing::TestWithParam<PlantedFifo> {};

TEST_P(PlantedFifoAt, NeverHangsTheCaller) {
    const PlantedFifo &row = GetParam();
    nvsim::Device device(PhoneDescription());
    const std::string path = device.hostPath(row.path);
    mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
    unlink(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    nvsim::RunOptions options;
    options.timeoutMs = 20000;
    const nvsim::RunResult result = device.call(row.commands, options);
    EXPECT_NE(result.status, 128 + 9) << "hung: " << result.out;
    EXPECT_NE(result.out.find(row.expected), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PlantedFifoAt,
    ::testing::Values(PlantedFifo{"NvdataFile", "/KelmoDir/nvdata/EEPROM.dat", {"read 150"}, "= read 150 -> 0"},
                      PlantedFifo{"Block0Journal", "/KelmoDir/nvdata/block0.journal", {"read 250"}, "= read 250 -> 0"},
                      PlantedFifo{"AppMetadata", "/KelmoDir/application-data/.metadata", {"version 5 64"},
                                  "= version 5 64 -> "}),
    [](const ::testing::TestParamInfo<PlantedFifo> &param) { return std::string(param.param.name); });

// A link at the nvdata file's path to a file of root's elsewhere: the load
// neither follows it nor cuts the file it names.
TEST(PlantedNvdata, LinkIsNotFollowed) {
    for (bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        nvsim::Device device(PhoneDescription());
        const std::string big(1 << 20, 'k');
        device.writeFile("/KelmoDir/big", big, 0644);
        const std::string nvdata = device.hostPath("/KelmoDir/nvdata/EEPROM.dat");
        unlink(nvdata.c_str());
        ASSERT_EQ(hard ? link(device.hostPath("/KelmoDir/big").c_str(), nvdata.c_str())
                       : symlink("/KelmoDir/big", nvdata.c_str()),
                  0);
        device.call({"read 150", "writecommit 5 x"});
        EXPECT_EQ(device.readFile("/KelmoDir/big"), big);
    }
}

}  // namespace
