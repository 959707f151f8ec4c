// SPDX-License-Identifier: MIT
// The application type probe: marker files of the running root file system,
// and of the inactive pair's, whose UBI volume is mounted read-only for the
// probe (which volume, which commands run, and what a failed mount leaves).
#include "support.h"

using namespace nvtest;

namespace {

// Both paths are relative: the UBI volume maps take them as they stand, while the tests of the
// running system put "/" in front.
constexpr const char *kSip = "KelmoStatic/lib/MIB/lib_sip_MIB.so";
constexpr const char *kH323 = "KelmoStatic/lib/MIB/lib_h323_MIB.so";
constexpr const char *kMountPoint = "/run/mnt/rfs_type_check";

// These three lines and Mount() are compared word for word with the command log, and each spells
// out the path in kMountPoint, so a change of one needs the others.
const std::string kMkdir = "mkdir /run/mnt/rfs_type_check";
const std::string kUmount = "umount /run/mnt/rfs_type_check";
const std::string kRmdir = "rmdir /run/mnt/rfs_type_check";

std::string Mount(int volume) {
    return "mount -t ubifs -o ro /dev/ubi0_" + std::to_string(volume) + " /run/mnt/rfs_type_check";
}

// The second number must not influence the answer; the tests vary it (0, 1, -7, 99) to hold the
// query to that.
std::string AppType(int type, int argument = 0) {
    return "apptype " + std::to_string(type) + " " + std::to_string(argument);
}

// Volume 0 carries H.323, volume 1 SIP: the answer names the volume mounted.
nvsim::DeviceDescription PhoneWithVolumes() {
    nvsim::DeviceDescription description = PhoneDescription();
    description.ubi0[kH323] = "h323";
    description.ubi1[kSip] = "sip";
    return description;
}

// Which marker files a system holds, and the type the query gives then.
struct MarkerCase {
    bool sip;
    bool h323;
    int result;
};
// SIP wins when both markers are there, and a system with neither gives 0, which is distinct from
// the -1 of a failed query.
const MarkerCase kMarkerCases[] = {{false, false, 0}, {true, false, 1}, {false, true, 2}, {true, true, 1}};

}  // namespace

TEST(AppTypeRunning, MarkerFilesOfTheRunningSystem) {
    for (const MarkerCase &c : kMarkerCases) {
        SCOPED_TRACE(std::to_string(c.sip) + std::to_string(c.h323));
        // Both volumes hold markers here, so a type 3 query that looked at them would answer 1 or
        // 2 in the first case, where 0 is expected.
        nvsim::DeviceDescription description = PhoneWithVolumes();
        if (c.sip) description.files[std::string("/") + kSip] = {"", 0644};
        if (c.h323) description.files[std::string("/") + kH323] = {"", 0644};
        nvsim::Device device(description);
        // Item 100 plays no part: uncommitted, it would fail a probe that read it.
        EXPECT_EQ(Calls(device, {"write 100 1", AppType(3), AppType(3, 1), AppType(3, -7)}),
                  Result("write 100 1", 0) + Result(AppType(3), c.result) + Result(AppType(3, 1), c.result) +
                      Result(AppType(3, -7), c.result));
        // An empty log shows that type 3 makes no mount point and mounts nothing.
        EXPECT_TRUE(device.readLines(nvsim::kCommandLog).empty());
    }
}

TEST(AppTypeInactive, EffectivePairChoosesTheVolume) {
    struct Case {
        const char *pair;
        bool swapped;
        int volume;
    };
    // Item 100 at "0" makes volume 1 the inactive one, and a swap turns that round: "0" swapped
    // gives volume 0. The texts "x" and "" go the way of "1".
    for (const Case &c : {Case{"0", false, 1}, Case{"1", false, 0}, Case{"1", true, 1}, Case{"0", true, 0},
                          Case{"x", false, 0}, Case{"x", true, 1}, Case{"", false, 0}}) {
        SCOPED_TRACE(std::string(c.pair) + (c.swapped ? " swapped" : ""));
        nvsim::Device device(PhoneWithVolumes());
        // The value has to be committed, since the query answers -1 while item 100 is uncommitted.
        Calls(device, {std::string("writecommit 100 ") + c.pair});
        if (c.swapped) Calls(device, {"swap-set"});
        const int result = c.volume == 1 ? 1 : 2;
        EXPECT_EQ(Calls(device, {AppType(4), AppType(4, 99)}), Result(AppType(4), result) + Result(AppType(4, 99), result));
        // The unmount comes before rmdir because a directory in use as a mount point cannot be
        // removed.
        const std::vector<std::string> once = {kMkdir, Mount(c.volume), kUmount, kRmdir};
        // Two queries leave the whole sequence twice: each one mounts afresh and no answer is kept
        // from the first.
        std::vector<std::string> twice = once;
        twice.insert(twice.end(), once.begin(), once.end());
        EXPECT_EQ(device.readLines(nvsim::kCommandLog), twice);
        EXPECT_FALSE(device.exists(kMountPoint));
    }
}

TEST(AppTypeInactive, MarkerFilesOfTheMountedVolume) {
    for (const MarkerCase &c : kMarkerCases) {
        SCOPED_TRACE(std::to_string(c.sip) + std::to_string(c.h323));
        nvsim::DeviceDescription description = PhoneDescription();
        // The running system's markers do not count for the inactive pair.
        description.files[std::string("/") + kSip] = {"", 0644};
        // Volume 0 has a file but no marker, so mounting it by mistake would give 0 and fail the
        // three cases that expect 1 or 2.
        description.ubi0["KelmoStatic/lib/README"] = "";
        if (c.sip) description.ubi1[kSip] = "";
        if (c.h323) description.ubi1[kH323] = "";
        if (!c.sip && !c.h323) description.ubi1["KelmoStatic/lib/README"] = "";
        nvsim::Device device(description);
        EXPECT_EQ(Calls(device, {AppType(4)}), Result(AppType(4), c.result));
    }
}

TEST(AppTypeInactive, FailedMountStillRemovesTheMountPoint) {
    nvsim::DeviceDescription description = PhoneWithVolumes();
    description.ubiMountFails = true;
    nvsim::Device device(description);
    // The failing mount tells why on standard error.
    const nvsim::RunResult result = device.call({kBegin, AppType(4)});
    // The probe itself still ends with 0; the failure shows only in the printed -1.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(AfterBegin(result.out), Result(AppType(4), -1));
    EXPECT_EQ(result.err, "mount: /run/mnt/rfs_type_check: can't read superblock on /dev/ubi0_1\n");
    // No umount appears, as nothing was mounted, yet the directory made beforehand is removed.
    EXPECT_EQ(device.readLines(nvsim::kCommandLog), (std::vector<std::string>{kMkdir, Mount(1), kRmdir}));
    EXPECT_FALSE(device.exists(kMountPoint));
}

TEST(AppTypeInactive, UnreadableItem100RunsNothing) {
    nvsim::Device device(PhoneWithVolumes());
    EXPECT_EQ(Calls(device, {"write 100 1", AppType(4)}),
              Result("write 100 1", 0) + "Error reading config data.\n" + Result(AppType(4), -1));
    // Four characters need five bytes with the terminator, one more than the buffer of 4 holds.
    // Committing the text makes its length the sole cause of this failure.
    Calls(device, {"writecommit 100 0000"});
    EXPECT_EQ(Calls(device, {AppType(4)}),
              Log("RetrieveItem", "item", "Buffer size too small (4), needs at least 5 bytes\n") +
                  Log("ReadCache", "cache", "Failed to read item 100 from cache\n") + "Error reading config data.\n" +
                  Result(AppType(4), -1));
    EXPECT_TRUE(device.readLines(nvsim::kCommandLog).empty());
}

TEST(AppTypeOther, OtherTypesAnswerMinusOneAtOnce) {
    nvsim::DeviceDescription description = PhoneWithVolumes();
    // With this marker, a type wrongly handled like 3 would answer 1 instead of -1.
    description.files[std::string("/") + kSip] = {"", 0644};
    nvsim::Device device(description);
    // Item 100 stays uncommitted, so a type wrongly handled like 4 would add an error line to the
    // output.
    std::vector<std::string> commands = {"write 100 1"};
    std::string expected = Result("write 100 1", 0);
    for (int type : {0, 1, 2, 5, -1, 6, 2147483647}) {
        commands.push_back(AppType(type, 3));
        expected += Result(AppType(type, 3), -1);
    }
    EXPECT_EQ(Calls(device, commands), expected);
    EXPECT_TRUE(device.readLines(nvsim::kCommandLog).empty());
}
