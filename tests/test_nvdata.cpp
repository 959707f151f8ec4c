// SPDX-License-Identifier: MIT
// The nvdata file: created, sized and read at load, rewritten as a whole by
// a commit (through a temporary file and a rename), removed by clearing;
// its failures, and power cuts at every step of the write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "power_cut.h"
#include "support.h"

using nvtest::Calls;
using nvtest::Log;
using nvtest::NoFlashAtLoad;
using nvtest::NvdataFile;
using powercut::Snapshot;
using powercut::Traced;

namespace {

// Both paths are device paths: the tests turn them into host paths with hostPath(), while strace
// gets them as they are. The temporary sits in the same folder as the file it replaces, so the
// rename stays within one file system and one folder flush covers it.
constexpr const char *kNvdata = "/KelmoDir/nvdata/EEPROM.dat";
constexpr const char *kTemp = "/KelmoDir/nvdata/EEPROM.dat.tmp";

// Gives one text for each of items 0..25, the prefix followed by the item's number, so a record
// that ends up in the wrong slot shows: Texts("v")[7] is "v7".
std::vector<std::string> Texts(const std::string &prefix) {
    std::vector<std::string> texts;
    for (int i = 0; i < 26; ++i) texts.push_back(prefix + std::to_string(i));
    return texts;
}

// Describes a device that has just the nvdata file set. The content is taken as raw bytes, so a
// test can pass one that is too long, too short or damaged.
nvsim::DeviceDescription WithNvdata(const std::string &content, mode_t mode = 0640) {
    nvsim::DeviceDescription description;
    description.files[kNvdata] = {content, mode};
    return description;
}

// A failed stat is reported but does not end the test, so the result starts zeroed and the
// caller's later checks compare defined values.
struct stat StatOf(const nvsim::Device &device, const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(device.hostPath(path).c_str(), &st), 0) << path;
    return st;
}

// Any failure of stat counts as absent, not just a missing name.
bool Exists(const nvsim::Device &device, const std::string &path) {
    struct stat st;
    return stat(device.hostPath(path).c_str(), &st) == 0;
}


// What reading an all-zero record prints: its stored checksum is 0, but the one calculated over
// zero bytes is 0x7f8f8816, so an empty record does not pass for a valid empty text.
const std::string kZeroRead =
    Log("RetrieveItem", "item", "Checksum mismatch, expected=0x00000000, calculated=0x7f8f8816\n");

// The parameter is the umask of the loading process, then the mode the created file must have.
class CreatedAtLoad : public ::testing::TestWithParam<std::pair<mode_t, mode_t>> {};

// The device starts without the file, so the process that reads is also the one that creates it.
// The mode is 0640 with the umask's bits taken off: 077 gives 0600, and 0337 gives 0440 because it
// takes the owner's write bit. 022 changes nothing, as 0640 has no group write bit.
TEST_P(CreatedAtLoad, AsZeroRecordsWithMode0640LessUmask) {
    nvsim::Device device;
    nvsim::RunOptions options;
    options.umask = GetParam().first;
    EXPECT_EQ(nvtest::AfterBegin(device.call({nvtest::kBegin, "read 0"}, options).out),
              kZeroRead + Log("ReadCache", "cache", "Failed to read item 0 from cache\n") + "= read 0 -> -1 \"\"\n");
    // 832 bytes are 26 records of 32 bytes, one for each of items 0..25.
    EXPECT_EQ(device.readFile(kNvdata), std::string(832, '\0'));
    EXPECT_EQ(StatOf(device, kNvdata).st_mode & 07777, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Umasks, CreatedAtLoad,
                         ::testing::Values(std::make_pair(0, 0640), std::make_pair(022, 0640),
                                           std::make_pair(077, 0600), std::make_pair(0337, 0440)),
                         [](const ::testing::TestParamInfo<std::pair<mode_t, mode_t>> &row) {
                             // The numbers go into the name in octal, as they are written in the
                             // table; the name is made of letters and digits because gtest accepts
                             // no dashes or spaces there.
                             return "Umask" + nvtest::Octal(row.param.first) + "GivesMode" +
                                    nvtest::Octal(row.param.second);
                         });

// The file is 832 + 168 = 1000 bytes long. The load must drop the tail and leave the 26 records as
// they were, which reading the first and the last item confirms.
TEST(Nvdata, LongerFileIsCutAtLoad) {
    const std::string records = NvdataFile(Texts("v"));
    nvsim::Device device(WithNvdata(records + std::string(168, 'z')));
    EXPECT_EQ(Calls(device, {"read 0", "read 25"}), "= read 0 -> 0 \"v0\"\n= read 25 -> 0 \"v25\"\n");
    EXPECT_EQ(device.readFile(kNvdata), records);
}

TEST(Nvdata, ShorterFileIsExtendedWithZerosAtLoad) {
    // Three whole records, 3 * 32 = 96 bytes, and the first four bytes of a fourth: 100 bytes in
    // all. Items 0..2 stay valid, item 3 becomes "abcd" followed by zeros, and items 4..25 become
    // all zeros.
    const std::string head = NvdataFile(Texts("v")).substr(0, 96) + "abcd";
    nvsim::Device device(WithNvdata(head));
    const std::string item3 = nvtest::Record("abcd");  // "abcd" and zeros: the checksum it would have
    char expected[16];
    // The checksum is in bytes 28..31 of the record, lowest byte first, so printing from byte 31
    // down gives the number as the library logs it. The casts matter where char is signed: a byte
    // of 0x80 or more would otherwise print as eight digits.
    snprintf(expected, sizeof expected, "0x%02x%02x%02x%02x", static_cast<uint8_t>(item3[31]),
             static_cast<uint8_t>(item3[30]), static_cast<uint8_t>(item3[29]), static_cast<uint8_t>(item3[28]));
    // Items 3 and 4 both have a stored checksum of zero but different calculated ones, since item
    // 3 still holds the four bytes of text.
    EXPECT_EQ(Calls(device, {"read 2", "read 3", "read 4"}),
              "= read 2 -> 0 \"v2\"\n" +
                  Log("RetrieveItem", "item",
                      std::string("Checksum mismatch, expected=0x00000000, calculated=") + expected + "\n") +
                  Log("ReadCache", "cache", "Failed to read item 3 from cache\n") + "= read 3 -> -1 \"\"\n" +
                  kZeroRead + Log("ReadCache", "cache", "Failed to read item 4 from cache\n") +
                  "= read 4 -> -1 \"\"\n");
    EXPECT_EQ(device.readFile(kNvdata), head + std::string(832 - 100, '\0'));
}

// A commit rewrites the file from the cache, taking from the file as it is
// now only the records the cache never had: a file cut short since the load
// gives zero records for those, never what the buffer held before.
TEST(Nvdata, CommitOverAFileShortenedSinceTheLoad) {
    const std::string head = NvdataFile(Texts("v")).substr(0, 96);  // items 0..2; 3..25 never loaded
    nvsim::Device device(WithNvdata(head));
    // This process does the load: it extends the file with zeros and fills the cache with items
    // 0..2. The cache outlives it, so the shortening that follows is not seen by another load.
    device.call({nvtest::kBegin});
    device.writeFile(kNvdata, head.substr(0, 64), 0640);  // items 0 and 1 only
    EXPECT_EQ(Calls(device, {"write 0 new", "commit"}), "= write 0 new -> 0\n= commit -> 0\n");
    std::vector<std::string> texts = Texts("v");
    texts[0] = "new";
    // Item 2 is gone from the shortened file but comes back from the cache, so the first 96 bytes
    // are "new", "v1" and "v2". Items 3..25 are in neither place and are written as zeros.
    EXPECT_EQ(device.readFile(kNvdata), NvdataFile(texts).substr(0, 96) + std::string(832 - 96, '\0'));
}

TEST(Nvdata, CommitRewritesWholeFileFromCache) {
    std::vector<std::string> texts = Texts("v");
    nvsim::Device device(WithNvdata(NvdataFile(texts)));
    // Item 60 is outside the file's 0..25, so the one commit has to handle both kinds of item. The
    // mismatch line comes from comparing the new text with item 60's zero record; the write still
    // succeeds. The final read gives 0, not 1, because the commit left item 5 no longer dirty.
    EXPECT_EQ(Calls(device, {"write 5 new", "write 60 other", "commit", "read 5"}),
              "= write 5 new -> 0\n" + Log("ValidateAndCompareItem", "item",
                                            "checksum mismatch, expected=0x00000000, calculated=0x7f8f8816\n") +
                  "= write 60 other -> 0\n= commit -> 0\n= read 5 -> 0 \"new\"\n");
    texts[5] = "new";
    EXPECT_EQ(device.readFile(kNvdata), NvdataFile(texts));
    EXPECT_FALSE(Exists(device, kTemp));
}

// The rename puts a new file in place of the old one, so mode and owner survive only if the commit
// carries them over. The umask of 077 makes this visible: a mode given just at creation would come
// out as 0600, not 0604.
TEST(Nvdata, CommitKeepsModeAndOwnerOfTheFile) {
    nvsim::Device device(WithNvdata(NvdataFile(Texts("v")), 0604));
    // Giving the file to another user takes root's rights, so the test stops here without them.
    ASSERT_EQ(chown(device.hostPath(kNvdata).c_str(), device.unprivilegedUid(), device.craftGid()), 0);
    nvsim::RunOptions options;
    options.umask = 077;
    EXPECT_EQ(Calls(device, {"write 5 new", "commit"}, options), "= write 5 new -> 0\n= commit -> 0\n");
    struct stat st = StatOf(device, kNvdata);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_uid, device.unprivilegedUid());
    EXPECT_EQ(st.st_gid, device.craftGid());
}

TEST(Nvdata, LeftoverTemporaryFileDoesNotMatter) {
    std::vector<std::string> texts = Texts("v");
    nvsim::Device device(WithNvdata(NvdataFile(texts)));
    // The leftover differs from a proper temporary in both content and mode. The checks below show
    // that neither its bytes nor its 0777 reach the committed file.
    device.writeFile(kTemp, "half of an old commit", 0777);
    EXPECT_EQ(Calls(device, {"write 7 seven", "commit"}), "= write 7 seven -> 0\n= commit -> 0\n");
    texts[7] = "seven";
    EXPECT_EQ(device.readFile(kNvdata), NvdataFile(texts));
    EXPECT_EQ(StatOf(device, kNvdata).st_mode & 07777, 0640u);
    EXPECT_FALSE(Exists(device, kTemp));
}

TEST(Nvdata, ClearRemovesFileAndCommitRecreatesIt) {
    std::vector<std::string> texts = Texts("v");
    nvsim::Device device(WithNvdata(NvdataFile(texts)));
    nvsim::RunOptions options;
    options.umask = 027;
    // The second clear finds no file and still returns 0. The read after it succeeds because
    // clearing removes the file and leaves the cache's records alone.
    EXPECT_EQ(Calls(device, {"clear-nvdata", "clear-nvdata", "read 0"}),
              "= clear-nvdata -> 0\n= clear-nvdata -> 0\n= read 0 -> 0 \"v0\"\n");
    EXPECT_FALSE(Exists(device, kNvdata));
    // With the old file gone there is no mode to carry over, so the new file gets 0640 less the
    // umask; 027 takes none of those bits.
    EXPECT_EQ(Calls(device, {"write 5 five", "commit"}, options), "= write 5 five -> 0\n= commit -> 0\n");
    texts[5] = "five";
    EXPECT_EQ(device.readFile(kNvdata), NvdataFile(texts)) << "all 26 records come from the cache";
    EXPECT_EQ(StatOf(device, kNvdata).st_mode & 07777, 0640u);
}

TEST(Nvdata, ClearWithoutCacheStillRemovesFile) {
    nvsim::DeviceDescription description = WithNvdata(NvdataFile(Texts("v")));
    description.craftGroup = false;  // no process gets a cache
    nvsim::Device device(description);
    // Both the lock and the unlock report the missing cache, yet the removal goes ahead and
    // decides the result.
    EXPECT_EQ(Calls(device, {"clear-nvdata"}),
              Log("WriteLock", "cache", "No cache\n") + Log("Unlock", "cache", "No cache\n") + "= clear-nvdata -> 0\n");
    EXPECT_FALSE(Exists(device, kNvdata));
}

TEST(Nvdata, CommitFailsWhenTemporaryFileCannotBeMade) {
    std::vector<std::string> texts = Texts("v");
    nvsim::Device device(WithNvdata(NvdataFile(texts)));
    device.call({"echo load"});
    // A directory at the temporary's name cannot be unlinked like a leftover file, so creating the
    // file fails with errno 17, EEXIST.
    ASSERT_EQ(mkdir(device.hostPath(kTemp).c_str(), 0755), 0);
    EXPECT_EQ(Calls(device, {"write 5 new", "commit", "read 5"}),
              "= write 5 new -> 0\n" +
                  Log("WriteNvdata", "nvdata", "Failed to open /KelmoDir/nvdata/EEPROM.dat.tmp, errno=17\n") +
                  "= commit -> -1\n= read 5 -> 1 \"new\"\n");
    // The old file must be untouched, while the 1 from the last read shows that the new text is
    // still in the cache and still dirty.
    EXPECT_EQ(device.readFile(kNvdata), NvdataFile(texts));
}

// Faults injected into the library's system calls on the nvdata paths.
struct FaultCase {
    // Also becomes the test's name through FaultName, so it must be unique and made of letters and
    // digits.
    const char *title;
    std::string inject;  // strace -e inject=... expression
    bool atLoad;         // the faulty process is the one that loads
    std::vector<std::string> commands;
    std::string expected;  // whole masked output of the faulty process
};

// What "read 0" prints in a process whose load failed: lock, read and unlock each report the
// missing cache, and the text comes back empty.
const std::string kNoCacheRead = Log("ReadLock", "cache", "No cache\n") + Log("ReadCache", "cache", "No cache\n") +
                                 Log("Unlock", "cache", "No cache\n") + "= read 0 -> -1 \"\"\n";

// gtest finds this overload by the argument's type and prints the title in failures; without it
// the struct would be shown as raw bytes.
void PrintTo(const FaultCase &c, std::ostream *out) { *out << c.title; }

class NvdataFault : public ::testing::TestWithParam<FaultCase> {};

// Runs the probe's commands with one fault injected into the system calls
// on the nvdata file and its temporary.
nvsim::RunResult RunWithFault(nvsim::Device &device, const std::string &inject, const std::vector<std::string> &commands) {
    // The -P options limit the injection to calls on these two paths, so the probe's other opens,
    // reads and writes work normally. The trace itself goes to /dev/null, which keeps it out of
    // the output that is compared.
    std::vector<std::string> argv = {"/usr/bin/strace", "-f",  "-qq", "-o", "/dev/null", "-P", kNvdata, "-P", kTemp,
                                     "-e",              "inject=" + inject, nvsim::ProbePath()};
    argv.insert(argv.end(), commands.begin(), commands.end());
    return device.run(argv, Traced());
}

TEST_P(NvdataFault, ReportsAndKeepsOldFile) {
    const FaultCase &c = GetParam();
    // Item 7's record is damaged: the cache never has it, so a commit needs
    // the file's record of it.
    std::string old = NvdataFile(Texts("v"));
    // Flips one bit in the first checksum byte of item 7, at offset 7 * 32 + 28 = 252, so the
    // record no longer matches its checksum.
    old[7 * 32 + 28] ^= 1;
    nvsim::Device device(WithNvdata(old));
    // For a fault in the commit or the clear, a clean process loads first; otherwise the fault
    // would already strike during the load.
    if (!c.atLoad) device.call({"echo load"});
    nvsim::RunResult result = RunWithFault(device, c.inject, c.commands);
    EXPECT_EQ(nvtest::Masked(result.out), c.expected) << c.title << "\n" << result.err;
    // After a failed load or commit the file must equal the old one byte for byte, with item 7's
    // damage, and no temporary may remain, even when the rename was the step that failed.
    if (c.commands.back() != "clear-nvdata") {
        EXPECT_EQ(device.readFile(kNvdata), old);
        EXPECT_FALSE(Exists(device, kTemp));
    }
}

std::string FaultName(const ::testing::TestParamInfo<FaultCase> &info) { return info.param.title; }

// The write goes to the cache, so it succeeds in every commit case and the fault shows first in
// the commit's own line.
const std::string kWrite5 = "= write 5 new -> 0\n";

// The expected errno values are those of the injected errors: EACCES 13, EIO 5, ENOSPC 28, EBUSY
// 16. An injected retval=100 makes the call return 100 without running, short of the 832 bytes
// wanted. In OpenTemporary, when=2 lets the commit's first matching open, of the old file, pass
// and fails the second, of the temporary. A failed load leaves no cache, so the read that follows
// fails too.
INSTANTIATE_TEST_SUITE_P(
    FailingCalls, NvdataFault,
    ::testing::Values(
        FaultCase{"OpenAtLoad", "open,openat:error=EACCES", true, {"read 0"},
                  Log("OpenNvdata", "nvdata", "Failed to open /KelmoDir/nvdata/EEPROM.dat, errno=13\n") + NoFlashAtLoad() + kNoCacheRead},
        FaultCase{"TruncateAtLoad", "ftruncate:error=EIO", true, {"read 0"},
                  Log("OpenNvdata", "nvdata", "Call to ftruncate() failed, errno=5\n") + NoFlashAtLoad() + kNoCacheRead},
        FaultCase{"ReadAtLoad", "read:error=EIO", true, {"read 0"},
                  Log("ReadNvdata", "nvdata", "Call to read failed, errno=5\n") + NoFlashAtLoad() + kNoCacheRead},
        FaultCase{"ShortReadAtLoad", "read:retval=100", true, {"read 0"},
                  Log("ReadNvdata", "nvdata", "Short read (-1)\n") + NoFlashAtLoad() + kNoCacheRead},
        // A file that is there but cannot be read is not written over: the
        // cache may hold records that the load never had.
        FaultCase{"OpenBase", "open,openat:error=EACCES", false, {"write 5 new", "commit"},
                  kWrite5 + Log("ReadBase", "nvdata",
                                "Cannot read /KelmoDir/nvdata/EEPROM.dat, errno=13: items 0..25 not written\n") +
                      "= commit -> -1\n"},
        FaultCase{"ReadBase", "read:error=EIO", false, {"write 5 new", "commit"},
                  kWrite5 + Log("ReadBase", "nvdata",
                                "Cannot read /KelmoDir/nvdata/EEPROM.dat, errno=5: items 0..25 not written\n") +
                      "= commit -> -1\n"},
        FaultCase{"OpenTemporary", "open,openat:error=EACCES:when=2", false, {"write 5 new", "commit"},
                  kWrite5 + Log("WriteNvdata", "nvdata", "Failed to open /KelmoDir/nvdata/EEPROM.dat.tmp, errno=13\n") +
                      "= commit -> -1\n"},
        FaultCase{"Write", "write:error=ENOSPC", false, {"write 5 new", "commit"},
                  kWrite5 + Log("WriteNvdata", "nvdata", "Call to write failed, errno=28\n") + "= commit -> -1\n"},
        FaultCase{"ShortWrite", "write:retval=100", false, {"write 5 new", "commit"},
                  kWrite5 + Log("WriteNvdata", "nvdata", "Short write (-1)\n") + "= commit -> -1\n"},
        FaultCase{"Flush", "fsync:error=EIO", false, {"write 5 new", "commit"},
                  kWrite5 + Log("WriteNvdata", "nvdata", "Call to fsync failed, errno=5\n") + "= commit -> -1\n"},
        FaultCase{"Rename", "rename,renameat,renameat2:error=EIO", false, {"write 5 new", "commit"},
                  kWrite5 + Log("WriteNvdata", "nvdata", "Call to rename failed, errno=5\n") + "= commit -> -1\n"},
        FaultCase{"Unlink", "unlink,unlinkat:error=EBUSY", false, {"clear-nvdata"},
                  Log("ClearNvdata", "nvdata", "Call to unlink failed, errno=16\n") + "= clear-nvdata -> -1\n"}),
    FaultName);

// When the cache holds every record, the file's are not needed: a file that
// cannot be read is rewritten from the cache.
TEST(Nvdata, UnreadableFileIsRewrittenWhenTheCacheHasEveryRecord) {
    // Unlike in NvdataFault, no record is damaged here, so the load puts all 26 in the cache. The
    // same read fault that fails the commit in the ReadBase case then does no harm.
    std::vector<std::string> texts = Texts("v");
    nvsim::Device device(WithNvdata(NvdataFile(texts)));
    device.call({"echo load"});
    nvsim::RunResult result = RunWithFault(device, "read:error=EIO", {"write 5 new", "commit"});
    EXPECT_EQ(nvtest::Masked(result.out), kWrite5 + "= commit -> 0\n") << result.err;
    texts[5] = "new";
    EXPECT_EQ(device.readFile(kNvdata), NvdataFile(texts));
}

// A failed write keeps items 0..25 dirty; the next commit writes them.
TEST(Nvdata, FailedCommitIsRetriedByTheNext) {
    std::vector<std::string> texts = Texts("v");
    nvsim::Device device(WithNvdata(NvdataFile(texts)));
    device.call({"echo load"});
    // The fault is limited to the temporary's path, so the commit gets as far as writing the new
    // file and fails there.
    device.run({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", kTemp, "-e", "inject=write:error=EIO",
                nvsim::ProbePath(), "write 5 new", "commit"},
               Traced());
    // A new process, without the fault, still reads 1 for item 5: the dirty state lives in the
    // cache, not in the process that wrote. After its commit the same read gives 0.
    EXPECT_EQ(Calls(device, {"read 5", "commit", "read 5"}),
              "= read 5 -> 1 \"new\"\n= commit -> 0\n= read 5 -> 0 \"new\"\n");
    texts[5] = "new";
    EXPECT_EQ(device.readFile(kNvdata), NvdataFile(texts));
}

// What makes the new file durable, in this order: its own flush, the
// rename over the old file, the flush of the folder that holds the rename.
TEST(Nvdata, CommitFlushesFileThenRenamesThenFlushesFolder) {
    nvsim::Device device(WithNvdata(NvdataFile(Texts("v"))));
    device.call({"echo load"});
    // -y prints the path behind each descriptor, which tells the two fsync calls apart. Without -f
    // the lines carry no process number, so the call's name is at position 0 as the loop expects.
    // -qq also drops the exit line, which would otherwise count as a step.
    nvsim::RunResult traced =
        device.run({"/usr/bin/strace", "-qq", "-y", "-o", "/tmp/trace", "-e",
                    "trace=fsync,fdatasync,sync,syncfs,rename,renameat,renameat2", nvsim::ProbePath(), "write 5 new",
                    "commit"},
                   Traced());
    ASSERT_EQ(traced.status, 0) << traced.err;
    std::vector<std::string> steps;
    for (const std::string &line : device.readLines("/tmp/trace")) {
        if (line.find("fsync(") == 0 && line.find("</KelmoDir/nvdata/EEPROM.dat.tmp>") != std::string::npos) {
            steps.push_back("flush temporary file");
        } else if (line.find("fsync(") == 0 && line.find("</KelmoDir/nvdata>") != std::string::npos) {
            // The closing bracket right after the folder's name keeps files inside the folder from
            // matching.
            steps.push_back("flush folder");
        } else if (line.find("rename") == 0 &&
                   line.find("\"/KelmoDir/nvdata/EEPROM.dat.tmp\", ") != std::string::npos &&
                   line.find("\"/KelmoDir/nvdata/EEPROM.dat\"") != std::string::npos) {
            // The quotes are part of the match: the old file's name followed by a quote cannot
            // match the temporary's longer name, so both arguments must be present.
            steps.push_back("rename");
        } else {
            // Any other flush or rename is kept word for word, so it breaks the comparison below
            // and shows up in the failure.
            steps.push_back(line);
        }
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"flush temporary file", "rename", "flush folder"}));
}

// Power cut at every system call of the commit on the nvdata paths: the
// committing process is killed before the call, the phone reboots, and every
// item of 0..25 must read its old committed value or its new one, all of
// them from the same commit; the next commit then lands on top.
Snapshot LookAtNvdata(nvsim::Device &device) {
    std::vector<std::string> reads;
    for (int i = 0; i < 26; ++i) reads.push_back("read " + std::to_string(i));
    Snapshot seen;
    for (const std::string &line : nvtest::Lines(Calls(device, reads))) {
        unsigned index = 0;
        char text[64] = {};
        // Only a clean read with result 0 matches; a failed read, a dirty one or a message line
        // leaves its item out of the snapshot. The text keeps its quotes: a line ending in -> 0
        // "old3" stores "old3" with them. The width of 63 leaves room for the final zero byte.
        if (sscanf(line.c_str(), "= read %u -> 0 %63[^\n]", &index, text) == 2) {
            seen["item " + std::to_string(index)] = text;
        }
    }
    return seen;
}

powercut::Operation CommitOfEveryItem(const std::string &prefix) {
    powercut::Operation operation;
    for (int i = 0; i < 26; ++i) operation.commands.push_back("write " + std::to_string(i) + " " + prefix + std::to_string(i));
    operation.commands.push_back("commit");
    // Changes a snapshot as the commit should, with quotes around each text to match what
    // LookAtNvdata stores. The prefix is captured by value because the function outlives this
    // call's argument.
    operation.apply = [prefix](Snapshot &seen) {
        for (int i = 0; i < 26; ++i) seen["item " + std::to_string(i)] = "\"" + prefix + std::to_string(i) + "\"";
    };
    return operation;
}

TEST(Nvdata, PowerCutAtEveryStepOfTheCommit) {
    powercut::Case c;
    c.description = WithNvdata(NvdataFile(Texts("old")));
    c.look = LookAtNvdata;
    c.operation = CommitOfEveryItem("new");
    // Changes item 3 alone, so its apply fits on top of either outcome of the cut commit: the
    // other 25 items keep their old or new texts.
    c.next = powercut::Operation{{"write 3 again", "commit"}, [](Snapshot &seen) { seen["item 3"] = "\"again\""; }};
    // A cut before the rename can leave the temporary behind; the next commit must have used it up
    // or removed it.
    c.afterNext = [](nvsim::Device &device) { EXPECT_FALSE(Exists(device, kTemp)); };
    c.flashSteps = false;
    // Several names stand for the same step, such as stat, statx and newfstatat, because the C
    // library decides which system call is made.
    c.fileCalls = {"newfstatat", "statx",  "stat",   "unlink",   "unlinkat",
                   "open",       "openat", "fchown", "fchmod",   "write",
                   "fsync",      "close",  "rename", "renameat", "renameat2"};
    // The folder is listed as well, so that opening and flushing it after the rename are also cut.
    c.filePaths = {kNvdata, kTemp, "/KelmoDir/nvdata"};
    {
        // Checks the starting point on a device of its own: an item that did not read here would
        // be missing from the snapshots rather than compared.
        nvsim::Device device(c.description);
        ASSERT_EQ(LookAtNvdata(device).size(), 26u) << "every item reads before the commit";
    }
    const powercut::Tally tally = powercut::Run(c);
    powercut::Report("nvdata commit", tally);
    EXPECT_GE(tally.tried, 8) << "every step of the write was cut";
    EXPECT_GT(tally.leftOld, 0) << "cuts before the rename keep the old file";
    EXPECT_GT(tally.leftNew, 0) << "cuts after it keep the new one";
}

}  // namespace
