// SPDX-License-Identifier: MIT
// The software version query: the component table for the effective pair
// (item 100 and the swapping flag), the fallback over the single-block
// copies, the size cut, the one '+' that root file system versions lose,
// the application-data file, and the swapping flag itself.
#include "support.h"

using namespace nvtest;

namespace {

// Versions of the standard phone.
const std::string kBoot = "boot-1.0.3";
const std::string kApp0 = "app-2.4.1";   // image 7
const std::string kApp1 = "app-2.3.9";   // image 8
// Of the standard versions only this one ends in '+', so it reads differently through "version"
// and "version-raw".
const std::string kRfs0 = "rfs-2.4.1+";  // image 11
const std::string kRfs1 = "rfs-2.3.9";   // image 12
const std::string kAppData = "appdata-5.1";

// The two builders give the same query in its two forms: "version" drops a root file system's
// trailing '+', "version-raw" keeps it. The size is that of the caller's buffer, with the closing
// NUL counted in. The text serves both as the command and as the label that Result expects.
std::string Version(int type, uint32_t size) { return "version " + std::to_string(type) + " " + std::to_string(size); }
std::string Raw(int type, uint32_t size) { return "version-raw " + std::to_string(type) + " " + std::to_string(size); }

// An application-data file laid out as a record: the text from byte 12.
std::string AppDataFile(const std::string &version, size_t size = 144) {
    // Twelve filler bytes that are not NUL, so that a reader starting too early would show them.
    // The resize then pads with NULs: "v7" with size 20 gives 12 + 2 + 6 bytes.
    std::string file(12, '\x07');
    file += version;
    file.resize(size, '\0');
    return file;
}

// The standard description has no application-data file, so tests that query type 5 with success
// add it here.
nvsim::DeviceDescription PhoneWithAppData(const nvsim::FlashImage &image = nvsim::FlashImage::Standard()) {
    nvsim::DeviceDescription description = PhoneDescription(image);
    description.files["/KelmoDir/application-data/.metadata"] = {AppDataFile(kAppData), 0644};
    return description;
}

// A root file system record (140 bytes) with the given version, as hex for wbuf.
std::string RootFsRecordHex(const std::string &version) {
    // The hex goes to item 115 for the first root file system or item 126 for the second, which
    // replaces that version without touching the flash image.
    nvsim::ImageDescription description;
    description.version = version;
    return Hex(nvsim::FlashImage::MetadataRecord(description, 1));
}

const std::string kReadError = "Error reading config data.\n";

// Printed ahead of the call's own result line, so it comes before Result in the expected texts.
std::string InvalidType(int type) { return "Error Invalid componentType (" + std::to_string(type) + ").\n"; }

}  // namespace

// Each component for item 100 '0' and '1', with and without the flag.
TEST(VersionComponents, EffectivePairChoosesTheImage) {
    struct Case {
        const char *pair;
        bool swapped;
        char effective;
    };
    // The flag turns the pair character round: item 100 at '1' with the flag set counts as '0'.
    for (const Case &c : {Case{"0", false, '0'}, Case{"1", false, '1'}, Case{"0", true, '1'}, Case{"1", true, '0'}}) {
        SCOPED_TRACE(std::string(c.pair) + (c.swapped ? " swapped" : ""));
        // A new phone for each case, as an item or flag left from the case before would change the
        // pair.
        nvsim::Device device(PhoneWithAppData());
        Calls(device, {std::string("writecommit 100 ") + c.pair});
        if (c.swapped) Calls(device, {"swap-set"});
        const bool zero = c.effective == '0';
        // Indexed by component type: 0 is boot, 1 and 2 the application of the effective pair and
        // of the other one, 3 and 4 the same for the root file system, 5 the application data. For
        // '1', types 1 to 4 give app-2.3.9, app-2.4.1, rfs-2.3.9 and rfs-2.4.1+.
        const std::vector<std::string> expected = {kBoot, zero ? kApp0 : kApp1, zero ? kApp1 : kApp0,
                                                   zero ? kRfs0 : kRfs1, zero ? kRfs1 : kRfs0, kAppData};
        std::vector<std::string> commands;
        std::string out;
        for (int type = 0; type <= 5; ++type) {
            // The raw form keeps the '+' of rfs-2.4.1+, and 64 bytes hold each of these versions
            // whole.
            commands.push_back(Raw(type, 64));
            out += Result(Raw(type, 64), 0, Quoted(expected[type]));
        }
        EXPECT_EQ(Calls(device, commands), out);
    }
}

TEST(VersionComponents, PairCharacterOtherThanZeroOrOne) {
    nvsim::Device device(PhoneWithAppData());
    Calls(device, {"writecommit 100 x"});
    std::string expected;
    std::vector<std::string> commands;
    for (int type = 0; type <= 5; ++type) commands.push_back(Raw(type, 16));
    expected += Result(Raw(0, 16), 0, Quoted(kBoot));
    // Types 1 to 4 depend on the pair and are refused with the same message as a type outside the
    // table, with the text emptied. Types 0 and 5 do not depend on it and still answer.
    for (int type = 1; type <= 4; ++type) expected += InvalidType(type) + Result(Raw(type, 16), -1, "\"\"");
    expected += Result(Raw(5, 16), 0, Quoted(kAppData));
    EXPECT_EQ(Calls(device, commands), expected);

    // With the flag set any such character counts as '0'.
    Calls(device, {"swap-set"});
    // Counting as '0', type 1 is the pair's own application, image 7, and type 4 the root file
    // system of the other pair.
    EXPECT_EQ(Calls(device, {Raw(1, 16), Raw(4, 16)}),
              Result(Raw(1, 16), 0, Quoted(kApp0)) + Result(Raw(4, 16), 0, Quoted(kRfs1)));
}

TEST(VersionComponents, TypesOutsideTheTable) {
    nvsim::Device device(PhoneWithAppData());
    // 6 and -1 lie just outside the valid types 0 to 5. One goes through the raw form and one
    // through the plain form, and both must refuse it alike.
    EXPECT_EQ(Calls(device, {Raw(6, 16), Version(-1, 16)}),
              InvalidType(6) + Result(Raw(6, 16), -1, "\"\"") + InvalidType(-1) + Result(Version(-1, 16), -1, "\"\""));
}

// Item 100 is read before the type is looked at; the output stays as it was.
TEST(VersionItem100, UnreadableOrUncommittedItemFailsEveryType) {
    nvsim::Device device(PhoneWithAppData());
    // Sixteen marks for a size of 16: the buffer must come back with what it held before the call,
    // whereas a refused type gives an empty text.
    const std::string untouched = Quoted("################");
    std::string expected = Result("write 100 1", 0);
    // Written but not committed, and queried within the same run, so item 100 has a value that
    // must not be used.
    std::vector<std::string> commands = {"write 100 1"};
    // 6 is no valid type, yet it too must give the read error and not the message about the type,
    // which shows the order of the two checks.
    for (int type : {0, 1, 3, 5, 6}) {
        commands.push_back(Raw(type, 16));
        expected += kReadError + Result(Raw(type, 16), -1, untouched);
    }
    EXPECT_EQ(Calls(device, commands), expected);

    // Committed this time, but too long: four characters and their NUL need 5 bytes, and the query
    // reads item 100 into a buffer of 4. The log lines of that failed read come before the query's
    // own message.
    Calls(device, {"writecommit 100 0000"});
    EXPECT_EQ(Calls(device, {Version(1, 16)}),
              Log("RetrieveItem", "item", "Buffer size too small (4), needs at least 5 bytes\n") +
                  Log("ReadCache", "cache", "Failed to read item 100 from cache\n") + kReadError +
                  Result(Version(1, 16), -1, untouched));
}

TEST(VersionSize, ZeroSizeIsRefused) {
    nvsim::Device device(PhoneWithAppData());
    // The plain form logs under the raw function's name as well, so both forms share one check of
    // the size.
    EXPECT_EQ(Calls(device, {Raw(1, 0), Version(3, 0)}),
              Log("Flash_GetSoftwareVersionRaw", "nvkeep", "Value of size is zero\n") + Result(Raw(1, 0), -1, "\"\"") +
                  Log("Flash_GetSoftwareVersionRaw", "nvkeep", "Value of size is zero\n") +
                  Result(Version(3, 0), -1, "\"\""));
}

TEST(VersionSize, TextIsCutToSizeMinusOne) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    nvsim::ImageDescription description;
    description.version = "abcdefghijklmnopqrst";  // 20 characters
    description.data = Pattern(1000, 1);
    // Image 7 is the one that type 1 reads while item 100 is '0'.
    image.writePairImage(7, description);
    nvsim::Device device(PhoneDescription(image));
    struct Case {
        uint32_t size;
        const char *text;
    };
    // One byte goes to the NUL: size 8 leaves 7 characters, size 20 loses the last one, and 21 is
    // the first size that holds all 20. Size 1 has room for the NUL alone and still succeeds with
    // an empty text.
    for (const Case &c : {Case{8, "abcdefg"}, Case{1, ""}, Case{2, "a"}, Case{20, "abcdefghijklmnopqrs"},
                          Case{21, "abcdefghijklmnopqrst"}, Case{200, "abcdefghijklmnopqrst"}}) {
        EXPECT_EQ(Calls(device, {Raw(1, c.size)}), Result(Raw(1, c.size), 0, Quoted(c.text))) << c.size;
    }
}

// A record whose version text has no NUL up to the end of the 144 bytes
// read: the text ends there.
TEST(VersionSize, TextWithoutNulEndsAtTheRecordBuffer) {
    nvsim::Device device(PhoneDescription());
    // Filled with 'A' to the end, so that no NUL stops the text early.
    std::vector<uint8_t> record(280, 'A');
    // 280 is 0x118, so the low byte is 0x18 and the next 0x01. The upper two bytes must be
    // cleared, or the 'A's in them would make the length huge.
    record[0] = 0x18;  // 280, little-endian
    record[1] = 0x01;
    record[2] = 0;
    record[3] = 0;
    Calls(device, {"wbuf 115 " + Hex(record)});
    // The text starts at byte 12, which leaves 144 - 12 = 132 characters. With a size of 100 the
    // caller's buffer is the tighter limit, and 99 remain.
    EXPECT_EQ(Calls(device, {Raw(3, 200), Raw(3, 100)}),
              Result(Raw(3, 200), 0, Quoted(std::string(132, 'A'))) +
                  Result(Raw(3, 100), 0, Quoted(std::string(99, 'A'))));
}

TEST(VersionSingleCopy, FirstCopyThatReadsIsUsed) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    nvsim::ImageDescription broken;
    // A version found nowhere else, so that it would stand out if the damaged copy were used after
    // all.
    broken.version = "boot-9.9.9";
    broken.data = Pattern(1000, 2);
    broken.fault = nvsim::ImageFault::WrongDigest;
    image.writeSingleImage(1, broken);
    nvsim::ImageDescription second;
    second.version = "boot-2.2.2";
    second.data = Pattern(1000, 3);
    image.writeSingleImage(2, second);
    nvsim::Device device(PhoneDescription(image));
    // One line reports the copy that failed, then the second copy answers and the call succeeds.
    // The line is part of the expected output.
    EXPECT_EQ(Calls(device, {Raw(0, 32)}),
              "Flash_Partition_Read on partition 1 returns -1\n" + Result(Raw(0, 32), 0, "\"boot-2.2.2\""));
}

TEST(VersionSingleCopy, NoCopyReadsGivesTheResultOfTheThird) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    for (uint32_t partition = 1; partition <= 3; ++partition) image.eraseBlockOf(partition);
    nvsim::Device device(PhoneDescription(image));
    // The copies are tried in the order 1, 2, 3, with one line for each failure, and the caller
    // gets an empty text.
    EXPECT_EQ(Calls(device, {Raw(0, 32)}),
              "Flash_Partition_Read on partition 1 returns -1\nFlash_Partition_Read on partition 2 returns -1\n"
              "Flash_Partition_Read on partition 3 returns -1\n" +
                  Result(Raw(0, 32), -1, "\"\""));
}

TEST(VersionRecordMissing, RootFsRecordOfBadLengthGivesMinusThree) {
    nvsim::Device device(PhoneDescription());
    // 0x8B is 139, one less than the 140 bytes of a root file system record. The query answers
    // with -3 and prints nothing, unlike the -1 of an unreadable item 100.
    Calls(device, {"writecommit 115 8B00"});  // length field 139
    EXPECT_EQ(Calls(device, {Raw(3, 16)}), Result(Raw(3, 16), -3, "\"\""));
}

// Root file system versions lose one trailing '+'; other types keep it.
TEST(VersionPlus, OneTrailingPlusGoesForRootFileSystemsOnly) {
    struct Case {
        const char *version;
        int type;       // read for item 100 '0'
        const char *shown;
    };
    // "rfs-1++" loses one '+' and keeps the other, "rfs-+-1" has none at its end, and "+" shrinks
    // to nothing. The empty version checks that no character is looked for before the start of the
    // text.
    for (const Case &c : {Case{"rfs-1+", 3, "rfs-1"}, Case{"rfs-1++", 3, "rfs-1+"}, Case{"rfs-+-1", 3, "rfs-+-1"},
                          Case{"+", 3, ""}, Case{"", 3, ""}, Case{"rfs-2+", 4, "rfs-2"}, Case{"app+", 1, "app+"},
                          Case{"app+", 2, "app+"}, Case{"boot+", 0, "boot+"}, Case{"data+", 5, "data+"}}) {
        SCOPED_TRACE(c.version);
        nvsim::FlashImage image = nvsim::FlashImage::Standard();
        nvsim::ImageDescription description;
        description.version = c.version;
        description.data = Pattern(1000, 4);
        // Types 0 to 2 take their version from the flash image, so it is written before the
        // description is made. Types 3 and 4 take it from an item, written once the phone exists,
        // and type 5 from the file.
        if (c.type == 0) image.writeSingleImage(1, description);
        if (c.type == 1) image.writePairImage(7, description);
        if (c.type == 2) image.writePairImage(8, description);
        nvsim::DeviceDescription deviceDescription = PhoneDescription(image);
        deviceDescription.files["/KelmoDir/application-data/.metadata"] = {AppDataFile(c.type == 5 ? c.version : kAppData),
                                                                    0644};
        nvsim::Device device(deviceDescription);
        if (c.type == 3) Calls(device, {"wbuf 115 " + RootFsRecordHex(c.version)});
        if (c.type == 4) Calls(device, {"wbuf 126 " + RootFsRecordHex(c.version)});
        // Both forms read the same stored version, so the difference between the two results is
        // the '+' alone.
        EXPECT_EQ(Calls(device, {Version(c.type, 32), Raw(c.type, 32)}),
                  Result(Version(c.type, 32), 0, Quoted(c.shown)) + Result(Raw(c.type, 32), 0, Quoted(c.version)));
    }
}

// The '+' that goes is the last one of the text as cut to the size.
TEST(VersionPlus, PlusLeftByTheCutGoesToo) {
    nvsim::Device device(PhoneDescription());
    Calls(device, {"wbuf 115 " + RootFsRecordHex("rfs+1.0")});
    // Size 5 cuts "rfs+1.0" to "rfs+", and the '+' now at the end goes, leaving "rfs". With room
    // for the whole text the '+' stands in the middle and stays.
    EXPECT_EQ(Calls(device, {Version(3, 5), Version(3, 32)}),
              Result(Version(3, 5), 0, "\"rfs\"") + Result(Version(3, 32), 0, "\"rfs+1.0\""));
}

TEST(VersionAppData, FileProblems) {
    struct Case {
        const char *name;
        std::string content;
        mode_t mode;
        bool present;
        std::string expected;
    };
    const std::string command = Raw(5, 32);
    // A file that cannot be opened gives -1, an empty one -2 with errno 0, since reading no bytes
    // is not an error. Any content at all succeeds: 14 bytes are the 12 before the text and "v7"
    // without a NUL, and 5 bytes end before the text begins, which gives an empty version.
    const std::vector<Case> cases = {
        {"missing", "", 0644, false,
         "Cannot open application-data metadata  errno=2 No such file or directory\n" + Result(command, -1, "\"\"")},
        {"empty", "", 0644, true,
         "Cannot read application-data metadata  errno=0 Success\n" + Result(command, -2, "\"\"")},
        {"short without NUL", AppDataFile("v7").substr(0, 14), 0644, true, Result(command, 0, "\"v7\"")},
        {"short", AppDataFile("v7", 20), 0644, true, Result(command, 0, "\"v7\"")},
        {"longer than 144", AppDataFile("v8", 4096), 0644, true, Result(command, 0, "\"v8\"")},
        {"header only", std::string(5, 'x'), 0644, true, Result(command, 0, "\"\"")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        nvsim::DeviceDescription description = PhoneDescription();
        if (c.present) description.files["/KelmoDir/application-data/.metadata"] = {c.content, c.mode};
        nvsim::Device device(description);
        EXPECT_EQ(Calls(device, {command}), c.expected);
    }
}

TEST(VersionAppData, UnreadableFileForAnotherUser) {
    nvsim::DeviceDescription description = PhoneDescription();
    description.files["/KelmoDir/application-data/.metadata"] = {AppDataFile(kAppData), 0600};
    nvsim::Device device(description);
    // Root runs first, so that the store is already loaded when the other user comes. That user is
    // in craft and gets past item 100, which leaves the file's mode 0600 as the cause of the
    // failure.
    Calls(device, {"echo load"});
    nvsim::RunOptions user;
    user.uid = device.unprivilegedUid();
    user.gid = device.craftGid();
    EXPECT_EQ(Calls(device, {Raw(5, 32)}, user),
              "Cannot open application-data metadata  errno=13 Permission denied\n" + Result(Raw(5, 32), -1, "\"\""));
}

TEST(SwappingFlag, SetOnceStaysSetForEveryProcessUntilReboot) {
    nvsim::Device device(PhoneDescription());
    // Setting the flag a second time succeeds and the value stays 1: it neither counts up nor
    // toggles.
    EXPECT_EQ(Calls(device, {"swap-get", "swap-set", "swap-get", "swap-set", "swap-get"}),
              Result("swap-get", 0) + Result("swap-set", 0) + Result("swap-get", 1) + Result("swap-set", 0) +
                  Result("swap-get", 1));
    EXPECT_TRUE(device.exists("/dev/shm/sem.swap_sem"));
    // A further run, which did not set the flag itself, sees it too.
    EXPECT_EQ(Calls(device, {"swap-get"}), Result("swap-get", 1));
    device.reboot();
    EXPECT_EQ(Calls(device, {"swap-get"}), Result("swap-get", 0));
}

// The flag inverts the active pair for every process: only root and the
// members of craft may set it, and a semaphore that someone else made does
// not count.
TEST(SwappingFlag, OnlyRootAndCraftCount) {
    struct Row {
        const char *setter;
        bool root, craft;
        // setResult is what the setter's own call returns, seen what root reads afterwards.
        int setResult, seen;
    };
    for (const Row &row : {Row{"root", true, false, 0, 1}, Row{"craft member", false, true, 0, 1},
                           Row{"other user", false, false, -1, 0}}) {
        SCOPED_TRACE(row.setter);
        nvsim::Device device(PhoneDescription());
        Calls(device, {"echo load"});
        nvsim::RunOptions setter;
        // Both other rows use the same unprivileged user and differ only in the group, so
        // membership of craft alone decides.
        if (!row.root) {
            setter.uid = device.unprivilegedUid();
            setter.gid = row.craft ? device.craftGid() : 1000;
        }
        EXPECT_EQ(Calls(device, {"swap-set"}, setter), Result("swap-set", row.setResult));
        EXPECT_EQ(Calls(device, {"swap-get"}), Result("swap-get", row.seen));
    }
}

// An entry at the flag's name that another user planted (a file, a link
// to a file of root's, a dangling link, a directory with an entry) does not count, and does not keep
// root from setting the flag: root removes it and makes the semaphore.
TEST(SwappingFlag, EntryOfAnotherUserDoesNotCountNorBlockRoot) {
    const std::vector<std::vector<std::string>> plants = {
        {"/bin/sh", "-c", "touch /dev/shm/sem.swap_sem && chmod 0666 /dev/shm/sem.swap_sem && truncate -s 32 /dev/shm/sem.swap_sem"},
        {"/usr/bin/ln", "-s", "/etc/passwd", "/dev/shm/sem.swap_sem"},
        {"/usr/bin/ln", "-s", "/dev/shm/nothing", "/dev/shm/sem.swap_sem"},
        {"/bin/sh", "-c", "mkdir -p /dev/shm/sem.swap_sem/inside"},
    };
    for (const std::vector<std::string> &plant : plants) {
        SCOPED_TRACE(plant.back());
        nvsim::Device device(PhoneDescription());
        Calls(device, {"echo load"});
        nvsim::RunOptions other;
        other.uid = device.unprivilegedUid();
        other.gid = 1000;
        ASSERT_EQ(device.run(plant, other).status, 0);
        EXPECT_EQ(Calls(device, {"swap-get", "swap-set", "swap-get"}),
                  Result("swap-get", 0) + Result("swap-set", 0) + Result("swap-get", 1));
        struct stat entry {};
        ASSERT_EQ(lstat(device.hostPath("/dev/shm/sem.swap_sem").c_str(), &entry), 0);
        EXPECT_TRUE(S_ISREG(entry.st_mode));
        EXPECT_EQ(entry.st_uid, 0u);
    }
}

// A hard link of a file of root's at the flag's name (anyone may make one
// where fs.protected_hardlinks is off) is not the flag.
TEST(SwappingFlag, HardLinkOfARootFileIsNotTheFlag) {
    nvsim::Device device(PhoneDescription());
    Calls(device, {"echo load"});
    device.writeFile("/dev/shm/rootfile", std::string(32, '\0'), 0660);
    ASSERT_EQ(link(device.hostPath("/dev/shm/rootfile").c_str(), device.hostPath("/dev/shm/sem.swap_sem").c_str()), 0);
    EXPECT_EQ(Calls(device, {"swap-get", "swap-set", "swap-get"}),
              Result("swap-get", 0) + Result("swap-set", 0) + Result("swap-get", 1));
    struct stat entry {};
    ASSERT_EQ(lstat(device.hostPath("/dev/shm/sem.swap_sem").c_str(), &entry), 0);
    EXPECT_EQ(entry.st_nlink, 1u);
}
