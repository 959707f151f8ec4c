// SPDX-License-Identifier: MIT
// Self-tests of the simulated device: what every other test relies on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "device.h"
#include "flash_image.h"
#include "root.h"
#include "support.h"

namespace {

using nvsim::Device;
using nvsim::DeviceDescription;
using nvsim::RunOptions;

TEST(Device, RunsCommandsAndCapturesBothStreamsExactly) {
    Device device;
    // One command yields all three results, so swapped streams, a translated line end or a lost
    // exit status would each fail its own check.
    nvsim::RunResult r = device.run({"sh", "-c", "printf 'a\\r\\nb'; printf 'oops' >&2; exit 3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "a\r\nb");
    EXPECT_EQ(r.err, "oops");

    FILE *input = tmpfile();
    ASSERT_NE(input, nullptr);
    fputs("typed\n", input);
    // The child reads through the descriptor, not through this stdio buffer. The flush puts the
    // text into the file and the rewind moves the offset back to 0; otherwise cat would start
    // behind the text and print nothing.
    fflush(input);
    rewind(input);
    RunOptions options;
    options.stdinFd = fileno(input);
    EXPECT_EQ(device.run({"cat"}, options).out, "typed\n");
    fclose(input);
}

// The probe's own result lines, without what the library prints.
std::string ResultLines(const std::string &out) {
    std::string result;
    for (const std::string &line : nvtest::Lines(out)) {
        // Lines are joined as they come with nothing added, so the newlines in the expected texts
        // are the ones that nvtest::Lines leaves on.
        if (line.rfind("= ", 0) == 0) result += line;
    }
    return result;
}

TEST(Device, ProbeEchoesMarkersInOrder) {
    Device device;
    nvsim::RunResult r = device.call({"echo one", "echo two  words \\x41", "sleep 1"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The marker repeats the command as it was given: both spaces stay and \x41 is not turned into
    // A.
    EXPECT_EQ(ResultLines(r.out), "= echo one -> 0\n= echo two  words \\x41 -> 0\n= sleep 1 -> 0\n");
}

// Escapes in, escapes out: \xHH in text arguments, quoted texts in results.
TEST(Device, ProbePassesAndQuotesBytes) {
    Device device;
    // The probe turns \x01 into one byte, while the backslash before the tab starts no \x escape
    // and stays itself. The stored text is thus nine bytes: a, 01, quote, backslash, tab, b,
    // space, c, CR. With 3 as the second number the read gives -1 and an empty text, with 0 it
    // gives -1 and no quoted text at all.
    nvsim::RunResult r = device.call({"write 30 a\\x01\"\\\tb c\r", "read 30", "read 30 3", "read 30 0"});
    EXPECT_EQ(ResultLines(r.out),
              "= write 30 a\\x01\"\\\tb c\r -> 0\n"
              "= read 30 -> 1 \"a\\x01\\\"\\\\\\tb c\\r\"\n"
              "= read 30 3 -> -1 \"\"\n"
              "= read 30 0 -> -1\n")
        << r.out;
}

TEST(Device, ProbeRefusesUnknownCommand) {
    Device device;
    nvsim::RunResult r = device.call({"echo x", "frobnicate 1"});
    // Commands run in order until the unknown one: the result of the first is already printed when
    // the probe ends with status 2.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(ResultLines(r.out), "= echo x -> 0\n");
    EXPECT_EQ(r.err, "nvcall: unknown command: frobnicate 1\n");
}

TEST(Device, FilesOfTheDescriptionAreVisibleInside) {
    DeviceDescription description;
    description.files["/KelmoDir/application-data/.metadata"] = {"meta", 0600};
    description.files["/KelmoStatic/lib/MIB/lib_sip_MIB.so"] = {"", 0644};
    // With the folder left out here, the writeFile below must create it before it can place
    // EEPROM.dat in it.
    description.nvdataDir = false;
    Device device(description);
    EXPECT_EQ(device.run({"cat", "/KelmoDir/application-data/.metadata"}).out, "meta");
    EXPECT_EQ(device.run({"test", "-e", "/KelmoStatic/lib/MIB/lib_sip_MIB.so"}).status, 0);
    EXPECT_NE(device.run({"test", "-e", "/KelmoDir/nvdata"}).status, 0);
    EXPECT_EQ(device.run({"test", "-d", "/run/mnt"}).status, 0);
    struct stat st {};
    ASSERT_EQ(stat(device.hostPath("/KelmoDir/application-data/.metadata").c_str(), &st), 0);
    // The mask drops the file type but keeps setuid, setgid and sticky, so a stray special bit
    // fails the check as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    device.writeFile("/KelmoDir/nvdata/EEPROM.dat", "xyz");
    EXPECT_EQ(device.run({"cat", "/KelmoDir/nvdata/EEPROM.dat"}).out, "xyz");
    // The opposite direction: a file made by a process inside must be readable from the host side.
    device.run({"sh", "-c", "echo made > /KelmoDir/made"});
    EXPECT_EQ(device.readFile("/KelmoDir/made"), "made\n");
}

TEST(Device, UnprivilegedRunHasTheIdsAndUmaskAsked) {
    Device device;
    RunOptions options;
    options.uid = device.unprivilegedUid();
    options.gid = device.craftGid();
    options.umask = 027;
    options.env = {"NVSIM_MARK=1"};
    // The lone 4242 from id -G shows that no supplementary groups of the caller are left. The
    // shell prints the octal mask 027 as 0027.
    nvsim::RunResult r = device.run({"sh", "-c", "id -u; id -g; id -G; umask; echo $NVSIM_MARK; getent group craft"},
                                    options);
    EXPECT_EQ(r.out, "1000\n4242\n4242\n0027\n1\ncraft:x:4242:\n") << r.err;
    // Options hold for one run: the next run without them is root again.
    EXPECT_EQ(device.run({"sh", "-c", "id -u; id -g"}).out, "0\n0\n");
}

TEST(Device, CraftGroupCanBeLeftOut) {
    DeviceDescription description;
    description.craftGroup = false;
    Device device(description);
    EXPECT_NE(device.run({"getent", "group", "craft"}).status, 0);
}

TEST(Device, ProcessesShareDevShmAndRebootEmptiesIt) {
    Device device;
    // The marker is printed after the file is written, so waiting for it means that the file is
    // there. exec puts sleep in the shell's place, which leaves no shell between the signal and
    // the sleeping process.
    nvsim::Process writer = device.start({"sh", "-c", "echo hello > /dev/shm/libnvkeep_cache; echo written; exec sleep 5"});
    ASSERT_TRUE(device.waitForOutput(writer, "written\n"));
    // The writer is still asleep here, so this second process reads the file while the first one
    // lives.
    EXPECT_EQ(device.run({"cat", "/dev/shm/libnvkeep_cache"}).out, "hello\n");
    EXPECT_EQ(device.readFile("/dev/shm/libnvkeep_cache"), "hello\n");
    kill(writer.pid, SIGTERM);
    nvsim::RunResult r = device.wait(writer);
    EXPECT_EQ(r.out, "written\n");
    // Death by a signal is reported as in the shell, 128 plus the signal number: SIGTERM is 15,
    // which makes 143.
    EXPECT_EQ(r.status, 128 + SIGTERM);

    // Placing a file leaves the folder open to every user.
    device.writeFile("/dev/shm/sem.swap_sem", "");
    struct stat st {};
    ASSERT_EQ(stat(device.hostPath("/dev/shm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);

    device.reboot();
    EXPECT_FALSE(device.exists("/dev/shm/sem.swap_sem"));
    EXPECT_FALSE(device.exists("/dev/shm/libnvkeep_cache"));
    // The same absence seen from inside; the run also shows that the device still starts commands
    // after the reboot.
    EXPECT_NE(device.run({"test", "-e", "/dev/shm/libnvkeep_cache"}).status, 0);
}

TEST(Device, SeparateDevicesDoNotShare) {
    // Both devices live at the same time, so a folder or mount shared between them would show up
    // in the second one.
    Device first, second;
    first.run({"touch", "/dev/shm/x", "/KelmoDir/y"});
    EXPECT_NE(second.run({"test", "-e", "/dev/shm/x"}).status, 0);
    EXPECT_FALSE(second.exists("/KelmoDir/y"));
}

TEST(Device, FwPrintenvPrintsValuesByteForByte) {
    DeviceDescription description;
    // The four values differ in their line ends: LF, CR LF, an LF in the middle, and none. Adding,
    // trimming or cutting at a newline would fail one of the rows.
    description.bootEnv["kelmo_MODEL_NUM"] = "NK65ab\n";
    description.bootEnv["ethaddr"] = "02:11:22:33:44:55\r\n";
    description.bootEnv["kelmo_HW_VER"] = "first\nsecond\n";
    description.bootEnv["kelmo_GEN_VER"] = "no newline";
    Device device(description);
    struct Row {
        const char *variable;
        int status;
        const char *out;
    } rows[] = {
        {"kelmo_MODEL_NUM", 0, "NK65ab\n"},
        {"ethaddr", 0, "02:11:22:33:44:55\r\n"},
        {"kelmo_HW_VER", 0, "first\nsecond\n"},
        {"kelmo_GEN_VER", 0, "no newline"},
        {"kelmo_ID_LCD_GLASS", 1, ""},
    };
    for (const Row &row : rows) {
        nvsim::RunResult r = device.run({"/sbin/fw_printenv", "-n", row.variable});
        EXPECT_EQ(r.status, row.status) << row.variable;
        EXPECT_EQ(r.out, row.out) << row.variable;
    }
    // The library starts it through the shell, as an unprivileged user too.
    RunOptions options;
    options.uid = device.unprivilegedUid();
    nvsim::RunResult r = device.run({"sh", "-c", "/sbin/fw_printenv -n ethaddr 2> /dev/null"}, options);
    EXPECT_EQ(r.out, "02:11:22:33:44:55\r\n");
    // Five entries come from the rows, the unset variable included, and the sixth from the
    // unprivileged run, which therefore must be able to write to the log too.
    std::vector<std::string> expected = {"kelmo_MODEL_NUM", "ethaddr",       "kelmo_HW_VER",
                                         "kelmo_GEN_VER",   "kelmo_ID_LCD_GLASS", "ethaddr"};
    EXPECT_EQ(device.readLines(nvsim::kFwPrintenvLog), expected);
}

TEST(Device, FwPrintenvCanBeMissing) {
    DeviceDescription description;
    description.fwPrintenvPresent = false;
    Device device(description);
    // 127 is the shell's own status for a command it cannot find, so it tells a missing program
    // from one that ran and failed.
    EXPECT_EQ(device.run({"sh", "-c", "/sbin/fw_printenv -n ethaddr 2> /dev/null"}).status, 127);
}

TEST(Device, MountServesUbiVolumesReadOnlyAndLogs) {
    DeviceDescription description;
    // The key has no leading slash: it is relative to the root of the volume and appears below the
    // mount point.
    description.ubi1["KelmoStatic/lib/MIB/lib_h323_MIB.so"] = "h323";
    Device device(description);
    const std::string point = "/run/mnt/rfs_type_check";
    // The steps are chained with &&, so one failure makes the whole status non-zero. The ! turns
    // the touch round: the chain goes on only if writing to the mounted volume is refused.
    nvsim::RunResult r = device.run(
        {"sh", "-c",
         "mkdir " + point + " && mount -t ubifs -o ro /dev/ubi0_1 " + point + " && cat " + point +
             "/KelmoStatic/lib/MIB/lib_h323_MIB.so && ! touch " + point + "/x 2>/dev/null && umount " + point +
             " && rmdir " + point});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "h323");
    EXPECT_FALSE(device.exists(point));
    // The log holds the four commands that set up and take down the mount, in their order; cat and
    // touch leave no entry.
    std::vector<std::string> expected = {"mkdir " + point, "mount -t ubifs -o ro /dev/ubi0_1 " + point,
                                         "umount " + point, "rmdir " + point};
    EXPECT_EQ(device.readLines(nvsim::kCommandLog), expected);

    EXPECT_NE(device.run({"mount", "-t", "ubifs", "-o", "ro", "/dev/ubi0_2", "/tmp"}).status, 0);
    EXPECT_NE(device.run({"mount", "--bind", "/usr", "/tmp"}).status, 0);
}

TEST(Device, MountFailsWhenAsked) {
    DeviceDescription description;
    description.ubiMountFails = true;
    Device device(description);
    // The mount point must exist, or the mount below would fail for that reason and prove nothing
    // about ubiMountFails.
    device.run({"mkdir", "/run/mnt/rfs_type_check"});
    EXPECT_NE(device.run({"mount", "-t", "ubifs", "-o", "ro", "/dev/ubi0_0", "/run/mnt/rfs_type_check"}).status, 0);
    EXPECT_NE(device.run({"mountpoint", "-q", "/run/mnt/rfs_type_check"}).status, 0);
}

TEST(Device, PersistentDeviceKeepsItsState) {
    // The process id keeps test processes that run at the same time out of each other's folder.
    std::string folder = testing::TempDir() + "nvsim-persist-" + std::to_string(getpid());
    DeviceDescription description;
    // This differs from the 4242 that a default device has, so the value seen after Open must come
    // from the folder.
    description.craftGid = 777;
    description.flash = nvsim::FlashDescription{};
    {
        auto device = Device::Create(folder, description);
        device->run({"sh", "-c", "echo kept > /dev/shm/obj; echo file > /KelmoDir/f"});
        // One whole page: the flash refuses partial pages.
        const std::string page = "head -c 2048 /dev/zero | tr '\\0' F";
        // seek counts in units of bs: 64 * 2048 = 131072, the first byte of block 1. Hence one
        // program is expected in counters[1] below.
        EXPECT_EQ(device->run({"sh", "-c", page + " | dd of=/dev/mtd0 bs=2048 seek=64 conv=notrunc 2>/dev/null"}).status,
                  0);
    }
    {
        // The first device was destroyed at the end of its scope, so nothing but the folder
        // carries the state over.
        auto device = Device::Open(folder);
        EXPECT_EQ(device->craftGid(), 777u);
        EXPECT_EQ(device->run({"cat", "/dev/shm/obj", "/KelmoDir/f"}).out, "kept\nfile\n");
        EXPECT_EQ(device->flash().counters[1].programs, 1u);
        EXPECT_EQ(device->run({"sh", "-c", "dd if=/dev/mtd0 bs=2048 skip=64 count=1 2>/dev/null | head -c 2"}).out,
                  "FF");
    }
    std::string removeCommand = "rm -rf '" + folder + "'";
    EXPECT_EQ(system(removeCommand.c_str()), 0);
}

TEST(Device, TimeoutKillsTheProcess) {
    Device device;
    RunOptions options;
    options.timeoutMs = 200;
    nvsim::RunResult r = device.run({"sleep", "10"}, options);
    // The limit of 200 ms ends a sleep of 10 s with SIGKILL, signal 9, which gives 137.
    EXPECT_EQ(r.status, 128 + SIGKILL);
}

}  // namespace

namespace {

nvsim::FlashDescription SmallFlash() {
    nvsim::FlashDescription flash;
    // Eight erased blocks of 128 KiB. Block 1 begins with the bytes 0 to 15, which a test can
    // recognise, and block 3 is marked bad.
    flash.image.assign(8 * 131072, 0xff);
    for (size_t i = 0; i < 16; ++i) flash.image[131072 + i] = static_cast<uint8_t>(i);
    flash.badBlocks = {3};
    return flash;
}

TEST(DeviceFlash, ServesTheImageAtDevMtd0) {
    DeviceDescription description;
    description.flash = SmallFlash();
    Device device(description);
    // skip counts in units of bs: 8192 * 16 = 131072, so the sixteen bytes shown are the counting
    // ones at the start of block 1.
    nvsim::RunResult r = device.run({"sh", "-c", "cat /sys/class/mtd/mtd0/name; dd if=/dev/mtd0 bs=16 skip=8192 count=1 2>/dev/null | od -An -tx1"});
    EXPECT_EQ(r.out, "kelmo_nand\n 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n") << r.err;
    EXPECT_EQ(device.flash().faults[3].bad, 1);
    EXPECT_EQ(device.flash().blocks, 8u);
    EXPECT_GE(device.flash().counters[1].reads, 1u);
    EXPECT_FALSE(device.flashLog().empty());

    // Written through the device, seen in the image; written in the image, seen by the device.
    const std::string page = "head -c 2048 /dev/zero | tr '\\0' A";
    // Page 128 starts at 128 * 2048 = 262144, the start of block 2. The check at offset 2047 looks
    // at the last byte of that page, so a partly stored page fails.
    device.run({"sh", "-c", page + " | dd of=/dev/mtd0 bs=2048 seek=128 conv=notrunc 2>/dev/null"});
    std::vector<uint8_t> content = device.flashContent();
    ASSERT_EQ(content.size(), 8u * 131072);
    EXPECT_EQ(content[2 * 131072 + 2047], 'A');
    std::vector<uint8_t> changed = content;
    changed[2 * 131072] = 'Z';
    // The device has already served this flash, so the Z below also shows that no older copy of
    // the data is returned.
    device.setFlashContent(changed);
    r = device.run({"sh", "-c", "dd if=/dev/mtd0 bs=131072 skip=2 count=1 2>/dev/null | head -c 1"});
    EXPECT_EQ(r.out, "Z");
}

// The MTD requests reach the server, also from an emulated probe.
TEST(DeviceFlash, ProbeReachesTheServerWithMtdRequests) {
    DeviceDescription description;
    nvsim::FlashDescription flash;
    flash.image = nvsim::FlashImage::Standard().bytes();
    description.flash = flash;
    Device device(description);
    // The first call takes the requests made while the probe starts; after clearing the log,
    // getinfo can only stem from the second call.
    device.call({"echo loaded"});
    device.clearFlashLog();
    nvsim::RunResult r = device.call({"pload"});
    EXPECT_NE(r.out.find("= pload -> 0\n"), std::string::npos) << r.out << r.err;
    std::vector<std::string> log = device.flashLog();
    EXPECT_NE(std::find(log.begin(), log.end(), "getinfo"), log.end());
}

TEST(DeviceFlash, RebootPowersTheFlashOnAndKeepsItsContent) {
    DeviceDescription description;
    description.flash = SmallFlash();
    Device device(description);
    // Set directly in the control block, this leaves the flash as a power cut would: the read
    // fails until the reboot clears it. A cutAfterOps of -1 means that no further cut is armed.
    device.flash().dead = 1;
    EXPECT_NE(device.run({"sh", "-c", "dd if=/dev/mtd0 bs=2048 count=1 of=/dev/null 2>/dev/null"}).status, 0);
    device.reboot();
    EXPECT_EQ(device.flash().dead, 0u);
    EXPECT_EQ(device.flash().cutAfterOps, -1);
    EXPECT_EQ(device.run({"sh", "-c", "dd if=/dev/mtd0 bs=2048 count=1 of=/dev/null 2>/dev/null"}).status, 0);
    device.resetFlashCounters();
    device.clearFlashLog();
    EXPECT_EQ(device.flash().counters[0].reads, 0u);
    EXPECT_TRUE(device.flashLog().empty());
}

}  // namespace

namespace {

// The sandbox belongs to the device, not to the thread that first used it.
TEST(DeviceThreads, SandboxOutlivesTheThreadThatStartedIt) {
    Device device;
    // The join makes sure that the thread which started the sandbox is gone before the next run
    // uses it.
    std::thread([&device] { EXPECT_EQ(device.run({"touch", "/dev/shm/first"}).status, 0); }).join();
    EXPECT_EQ(device.run({"test", "-e", "/dev/shm/first"}).status, 0);
    std::vector<std::thread> threads;
    // Each thread stores into its own element of a vector that keeps its size, so no lock is
    // needed. The -1 would remain if a thread stored no result.
    std::vector<int> statuses(4, -1);
    for (size_t i = 0; i < statuses.size(); ++i) {
        threads.emplace_back([&device, &statuses, i] { statuses[i] = device.run({"true"}).status; });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(statuses, std::vector<int>(4, 0));
}

}  // namespace

// The phone's root may replace any folder on the way to the flash image
// with a link to the host's files: the harness's writes and reads of the
// image then stop at the link instead of reaching outside the phone.
TEST(Device, FlashImageIsNotReachedThroughALinkedFolder) {
    Device device(nvtest::PhoneDescription());
    const std::vector<uint8_t> image = device.flashContent();
    char outsideTemplate[] = "/tmp/nvkeep-outside-XXXXXX";
    ASSERT_NE(mkdtemp(outsideTemplate), nullptr);
    const std::string outside = outsideTemplate;
    const std::string target = outside + "/image";
    {
        FILE *file = fopen(target.c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs("host file", file);
        fclose(file);
    }
    const std::string flashFolder = device.hostPath("/sim/flash");
    ASSERT_EQ(rename(flashFolder.c_str(), (flashFolder + ".real").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), flashFolder.c_str()), 0);
    EXPECT_ANY_THROW(device.setFlashContent(image));
    EXPECT_ANY_THROW(device.flashContent());
    char text[16] = {};
    FILE *file = fopen(target.c_str(), "r");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(fread(text, 1, sizeof text - 1, file), 9u);
    fclose(file);
    EXPECT_STREQ(text, "host file");
    ASSERT_EQ(unlink(flashFolder.c_str()), 0);
    ASSERT_EQ(rename((flashFolder + ".real").c_str(), flashFolder.c_str()), 0);
    unlink(target.c_str());
    rmdir(outside.c_str());
}
