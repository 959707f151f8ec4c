// SPDX-License-Identifier: MIT
// Processes die at any point of an item call (the out-of-memory killer, a
// watchdog): waiting to read, waiting to write, holding the writer side in
// an item write, a commit's flash work, the load or a raw read. The next
// caller recovers the cache lock and goes on within a second; readers never
// wait for a commit's flash work.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "owners.h"
#include "support.h"

using nvtest::Calls;
using nvtest::Log;

namespace {

constexpr const char *kNvdataPath = "/KelmoDir/nvdata/EEPROM.dat";
const std::string kRecovered = "The process that held the cache lock died: recovered the lock\n";

// The kernel undoes a dead thread's robust mutexes only when the thread
// registered its robust list; qemu-user does not pass that call on, so
// there a dead holder blocks writers for good (shown on armhf in the VM).
bool KernelKeepsRobustList() {
    void *head = nullptr;
    size_t length = 0;
    return syscall(SYS_get_robust_list, 0, &head, &length) == 0 && head != nullptr;
}

#define SKIP_WITHOUT_ROBUST_LIST()                                                                 \
    if (!KernelKeepsRobustList())                                                                  \
    GTEST_SKIP() << "no robust futex list under this kernel (qemu-user): owner death is shown in " \
                    "the VM suite"

// Every command of a process that must not wait: the probe reports one
// that takes more than a second on standard error, which Calls() expects
// empty.
nvsim::RunOptions Prompt() {
    nvsim::RunOptions options;
    options.env.push_back("NVCALL_SLOW_MS=1000");
    options.timeoutMs = 60000;
    return options;
}

nvsim::RunOptions Traced() {
    nvsim::RunOptions options;
    options.env.push_back("ASAN_OPTIONS=detect_leaks=0");  // LeakSanitizer cannot run under ptrace
    options.timeoutMs = 60000;
    return options;
}

// The probe under strace with the given filter and injection.
std::vector<std::string> UnderStrace(std::vector<std::string> tracing, const std::vector<std::string> &commands) {
    std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null"};
    argv.insert(argv.end(), tracing.begin(), tracing.end());
    argv.push_back(nvsim::ProbePath());
    argv.insert(argv.end(), commands.begin(), commands.end());
    return argv;
}

nvsim::DeviceDescription Phone() {
    nvsim::DeviceDescription description = nvtest::PhoneDescription();
    description.files[kNvdataPath] = {nvtest::NvdataFile({"v0", "v1"}), 0640};
    return description;
}

void Kill(nvsim::Device &device, nvsim::Process &process) {
    ASSERT_EQ(kill(process.pid, SIGKILL), 0);
    EXPECT_EQ(device.wait(process).status, 128 + SIGKILL);
}

// After the death a fresh process reads, writes and commits at once; the
// first that takes the lock of a dead holder says so.
std::string GoOn(nvsim::Device &device) {
    return Calls(device, {"read 0", "write 1 after", "commit", "read 1"}, Prompt());
}

std::string GoneOn(const std::string &read0, const std::string &recoveredBy) {
    std::string out;
    if (recoveredBy == "ReadLock") out += Log("ReadLock", "cache", kRecovered);
    out += "= read 0 -> " + read0 + "\n";
    if (recoveredBy == "WriteLock") out += Log("WriteLock", "cache", kRecovered);
    out += "= write 1 after -> 0\n= commit -> 0\n= read 1 -> 0 \"after\"\n";
    return out;
}

// The writer side is held by a commit whose write of the nvdata file the
// tracer delays by three seconds.
nvsim::Process SlowCommit(nvsim::Device &device, const std::string &item0) {
    nvsim::Process committer = device.start(
        UnderStrace({"-P", "/KelmoDir/nvdata/EEPROM.dat.tmp", "-e", "inject=write:delay_enter=3000000"},
                    {"echo ready", "writecommit 0 " + item0}),
        Traced());
    EXPECT_TRUE(device.waitForOutput(committer, "= echo ready -> 0\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // into the delayed write
    return committer;
}

TEST(KilledWaiting, WriterWaitingBehindACommit) {
    nvsim::Device device(Phone());
    device.call({"echo load"});
    nvsim::Process committer = SlowCommit(device, "c0");
    nvsim::Process waiter = device.startCall({"echo ready", "write 1 never"});
    ASSERT_TRUE(device.waitForOutput(waiter, "= echo ready -> 0\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // waiting for the writer side
    Kill(device, waiter);
    nvsim::RunResult committed = device.wait(committer);
    EXPECT_EQ(committed.out, "= echo ready -> 0\n= writecommit 0 c0 -> 0\n");
    EXPECT_EQ(GoOn(device), GoneOn("0 \"c0\"", ""));
}

// An attacher's first read waits for the load; it is killed meanwhile.
TEST(KilledWaiting, ReaderWaitingForTheLoad) {
    nvsim::DeviceDescription description = Phone();
    description.fwPrintenvDelayMs = 400;  // the load takes about 2 s
    nvsim::Device device(description);
    nvsim::Process loader = device.startCall({"read 0"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    nvsim::Process waiter = device.startCall({"echo ready", "read 0"});
    ASSERT_TRUE(device.waitForOutput(waiter, "= echo ready -> 0\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Kill(device, waiter);
    EXPECT_EQ(device.wait(loader).out, "= read 0 -> 0 \"v0\"\n");
    EXPECT_EQ(GoOn(device), GoneOn("0 \"v0\"", ""));
}

// A reader that comes while a commit works the flash reads at once (the
// value the commit's write left); a writer waits for the commit.
TEST(CommitUnderWay, ReadersGoOnWritersWait) {
    nvsim::Device device(Phone());
    device.call({"echo load"});
    nvsim::Process committer = SlowCommit(device, "c0");
    nvsim::RunResult read = device.call({"read 0", "read 1"}, Prompt());
    EXPECT_EQ(read.out, "= read 0 -> 1 \"c0\"\n= read 1 -> 0 \"v1\"\n");
    EXPECT_EQ(read.err, "");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(device.call({"write 1 w"}).out, "= write 1 w -> 0\n");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
    EXPECT_EQ(device.wait(committer).out, "= echo ready -> 0\n= writecommit 0 c0 -> 0\n");
}

// A reader that waits for the load sleeps on the sequence; the loader's end
// of the change wakes it (one wake of every sleeper, on the shared futex).
TEST(SleepingReaders, TheEndOfTheChangeWakesThem) {
    nvsim::DeviceDescription description = Phone();
    description.fwPrintenvDelayMs = 400;  // the load takes about 2 s
    nvsim::Device device(description);
    nvsim::Process loader = device.start(UnderStrace({"-e", "trace=futex", "-o", "/tmp/futex"}, {"read 0"}), Traced());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    nvsim::Process reader = device.startCall({"read 0"});
    EXPECT_EQ(device.wait(reader).out, "= read 0 -> 0 \"v0\"\n");
    EXPECT_EQ(device.wait(loader).out, "= read 0 -> 0 \"v0\"\n");
    EXPECT_NE(device.readFile("/tmp/futex").find("FUTEX_WAKE, 2147483647) = 1"), std::string::npos)
        << device.readFile("/tmp/futex");
}

// A binary value's reader neither waits for a commit of its chunks (their
// flash writes delayed by three seconds) nor mixes them: while they are
// uncommitted it fails at once, after the commit it reads the value.
TEST(CommitUnderWay, BufferReadsDoNotWaitForIt) {
    nvsim::Device device(Phone());
    device.call({"echo load"});
    nvsim::Process committer =
        device.start(UnderStrace({"-P", "/dev/mtd0", "-e", "inject=write,pwrite64:delay_enter=3000000"},
                                 {"echo ready", "wbuf 115 0102"}),
                     Traced());
    ASSERT_TRUE(device.waitForOutput(committer, "= echo ready -> 0\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // into the delayed write
    nvsim::RunResult read = device.call({"rbuf 115 2", "read 115"}, Prompt());
    EXPECT_EQ(read.err, "");
    EXPECT_EQ(read.out, "= rbuf 115 2 -> -1 0000\n= read 115 -> 1 \"0102\"\n");
    EXPECT_EQ(device.wait(committer).out, "= echo ready -> 0\n= wbuf 115 0102 -> 0\n");
    EXPECT_EQ(device.call({"rbuf 115 2"}, Prompt()).out, "= rbuf 115 2 -> 0 0102\n");
}

struct HolderDeath {
    const char *name;
    std::vector<std::string> tracing;  // where the tracer kills the holder; none: in the item write
    std::vector<std::string> commands;
    std::string read0;  // what "read 0" gives afterwards
    const char *recoveredBy;
};

class KilledHolding : public ::testing::TestWithParam<HolderDeath> {};

// The holder dies at a system call inside its lock: the time check of an
// item write, a commit's write of the nvdata file or of the flash, the
// flash read of a raw read.
TEST_P(KilledHolding, NextCallerRecovers) {
    SKIP_WITHOUT_ROBUST_LIST();
    const HolderDeath &row = GetParam();
    nvsim::Device device(Phone());
    device.call({"echo load"});
    std::vector<std::string> tracing = row.tracing;
    if (tracing.empty()) {
        // The item write's own call of geteuid is the process's last: the
        // same commands, counted first, say which one it is.
        device.run(UnderStrace({"-e", "trace=geteuid", "-o", "/tmp/count"}, row.commands), Traced());
        const size_t calls = nvtest::Lines(device.readFile("/tmp/count")).size();
        ASSERT_GT(calls, 0u);
        tracing = {"-e", "inject=geteuid:signal=KILL:when=" + std::to_string(calls)};
    }
    nvsim::RunResult killed = device.run(UnderStrace(tracing, row.commands), Traced());
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
    std::string expected = GoneOn(row.read0, row.recoveredBy);
    // The dead commit had erased copy 5: the next commit's base, copy 4, is
    // checked against it, then against 6.
    if (std::string(row.name) == "FlashCommit") {
        expected.insert(expected.find("= commit"), "Flash_Partition_Read on partition 5 returns -2\n");
    }
    EXPECT_EQ(GoOn(device), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Deaths, KilledHolding,
    ::testing::Values(
        HolderDeath{"ItemWrite", {}, {"write 0 v0"}, "0 \"v0\"", "WriteLock"},
        HolderDeath{"NvdataCommit",
                    {"-P", "/KelmoDir/nvdata/EEPROM.dat.tmp", "-e", "inject=write:signal=KILL"},
                    {"write 0 new", "commit"},
                    "1 \"new\"",
                    "WriteLock"},
        HolderDeath{"FlashCommit",
                    {"-P", "/dev/mtd0", "-e", "inject=write,pwrite64:signal=KILL"},
                    {"writecommit 150 new"},
                    "0 \"v0\"",
                    "WriteLock"},
        HolderDeath{"RawRead", {"-P", "/dev/mtd0", "-e", "inject=read,pread64:signal=KILL"}, {"rawread 0 4"}, "0 \"v0\"",
                    "WriteLock"}),
    [](const ::testing::TestParamInfo<HolderDeath> &row) { return std::string(row.param.name); });

// Reads of items of every medium (the nvdata file, the settings blocks, the
// boot environment's import, the factory area), and what they give on a
// phone whose load ended.
std::vector<std::string> EveryItemRead() {
    return {"read 0", "read 1", "read 100", "read 115", "read 162", "read 200", "read 202", "read 250", "read 296"};
}

std::string LoadedPhoneReads() {
    nvsim::Device reference(Phone());
    return Calls(reference, EveryItemRead());
}

const std::string kLoadDied = "The process that loaded the cache died in its load: ";

// The creator dies in its load (in the boot environment's tool, after the
// nvdata file), with the region ready and the writer side held.
class KilledHoldingLoad : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_ROBUST_LIST();
        nvsim::Process loader = device_.startCall({"read 0"});
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        Kill(device_, loader);
        ASSERT_EQ(unlink(device_.hostPath("/sim/fw_printenv.delay").c_str()), 0);  // the tool answers at once now
    }
    static nvsim::DeviceDescription SlowTool() {
        nvsim::DeviceDescription description = Phone();
        description.fwPrintenvDelayMs = 1500;  // below the tool's time limit, so the child ends by itself
        return description;
    }
    nvsim::Device device_{SlowTool()};
};

// The first process after it (root) loads the region again: every item
// reads as after a whole load.
TEST_F(KilledHoldingLoad, NextProcessLoadsAgain) {
    nvsim::RunResult root = device_.call(EveryItemRead(), Prompt());
    EXPECT_EQ(root.err, "");
    EXPECT_EQ(nvtest::Masked(root.out), Log("OpenCache", "cache", kLoadDied + "loading it again\n") +
                                            Log("OpenCache", "cache", kRecovered) + LoadedPhoneReads());
    EXPECT_EQ(GoOn(device_), GoneOn("0 \"v0\"", ""));
}

// A process of another user cannot load again and says so; root's next
// process does.
TEST_F(KilledHoldingLoad, RootsNextProcessLoadsWhatAnotherUserCouldNot) {
    nvsim::RunOptions user = Prompt();
    user.uid = 1000;
    user.gid = device_.craftGid();
    EXPECT_EQ(Calls(device_, {"read 0", "read 150"}, user),
              Log("ReadLock", "cache", kLoadDied + "not root, cannot load it again (the next process of root does)\n") +
                  Log("ReadLock", "cache", kRecovered) + "= read 0 -> 0 \"v0\"\n" +
                  Log("RetrieveItem", "item", "Checksum mismatch, expected=0x00000000, calculated=0x7f8f8816\n") +
                  Log("ReadCache", "cache", "Failed to read item 150 from cache\n") + "= read 150 -> -1 \"\"\n");
    nvsim::RunResult root = device_.call(EveryItemRead(), Prompt());
    EXPECT_EQ(root.err, "");
    EXPECT_EQ(nvtest::Masked(root.out), Log("OpenCache", "cache", kLoadDied + "loading it again\n") + LoadedPhoneReads());
}

// The cache lock's words as the region holds them.
struct LockWords {
    uint32_t sequence;
    uint32_t readersWaiting;
    pthread_mutex_t writer;
};
constexpr off_t kLockOffset = alignof(pthread_rwlock_t) > 4 ? alignof(pthread_rwlock_t) : 4;

// A program outside the library makes the writer side unrecoverable: it
// takes over the lock of a dead holder and releases it without marking it
// consistent. Every writer then fails at once, saying which call failed;
// none waits for an owner that is not there.
TEST(UnrecoverableLock, WritersFailAtOnceNamingTheCall) {
    SKIP_WITHOUT_ROBUST_LIST();
    nvsim::Device device(Phone());
    device.call({"echo load"});
    void *mapped = MAP_FAILED;
    {
        const nvkeep::Descriptor fd(open(device.hostPath("/dev/shm/libnvkeep_cache").c_str(), O_RDWR));
        ASSERT_GE(fd.get(), 0);
        mapped = mmap(nullptr, kLockOffset + sizeof(LockWords), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    }
    ASSERT_NE(mapped, MAP_FAILED);
    pthread_mutex_t *writer = &reinterpret_cast<LockWords *>(static_cast<char *>(mapped) + kLockOffset)->writer;
    const pid_t holder = fork();
    if (holder == 0) _exit(pthread_mutex_lock(writer) == 0 ? 0 : 1);  // dies holding it
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(pthread_mutex_trylock(writer), EOWNERDEAD);
    ASSERT_EQ(pthread_mutex_unlock(writer), 0);
    munmap(mapped, kLockOffset + sizeof(LockWords));

    const std::string failed = Log("WriteLock", "cache", "Call to pthread_mutex_clocklock failed, rc=131\n");
    for (int process = 0; process < 2; ++process) {
        EXPECT_EQ(Calls(device, {"write 1 a", "write 1 b"}, Prompt()),
                  failed + "= write 1 a -> -1\n" + failed + "= write 1 b -> -1\n");
    }
}

// The first process of the boot says so when the kernel keeps no robust
// list (under qemu-user: the emulated device drops the line from what it
// returns, so the output goes through a file here).
TEST(RobustList, FirstProcessSaysWhenTheKernelKeepsNone) {
    nvsim::Device device(Phone());
    device.run({"/bin/sh", "-c", "exec \"$0\" \"$@\" >/tmp/out", nvsim::ProbePath(), "read 0"});
    const std::string out = nvtest::Masked(device.readFile("/tmp/out"));
    std::string expected = "= read 0 -> 0 \"v0\"\n";
    if (!KernelKeepsRobustList()) {
        expected = Log("OpenCache", "cache",
                       "WARNING: this kernel keeps no robust futex list (errno=38): the cache lock of a process that "
                       "dies holding it stays taken, and every writer times out until reboot\n") +
                   expected;
    }
    EXPECT_EQ(out, expected);
}

// Readers killed at random moments of their item reads (a value over
// thirty items of the settings blocks; the output goes to a file, so that
// the reader never waits for a pipe): a reader holds nothing, so none
// leaves anything behind that a writer waits for. (The raw read above is
// the read that dies holding a lock.)
TEST(KilledReading, WritersGoOn) {
    nvsim::Device device(Phone());
    const std::string value = nvtest::Hex(nvtest::Pattern(400, 1));
    ASSERT_EQ(nvtest::Lines(device.call({"wbuf 100 " + value}).out).back(), "= wbuf 100 " + value + " -> 0\n");
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/tmp/reads", nvsim::ProbePath()};
    argv.insert(argv.end(), 20000, "rbuf 100 400");
    const std::string firstRead = "= rbuf 100 400 -> 0 " + value + "\n";
    for (int round = 0; round < 30; ++round) {
        device.writeFile("/tmp/reads", "");
        nvsim::Process reader = device.start(argv);
        for (int waited = 0; device.readFile("/tmp/reads").compare(0, firstRead.size(), firstRead) != 0; ++waited) {
            ASSERT_LT(waited, 10000) << "the reader never read";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300 * (round % 7)));
        Kill(device, reader);
    }
    EXPECT_EQ(GoOn(device), GoneOn("0 \"v0\"", ""));
}


namespace stress {

// Texts that check themselves: writer, item and a counter that rises with
// each write of that writer, then a hash of the three. A torn read, a read
// of another item's record or a counter that goes back shows.
uint32_t Hash(const std::string &text) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
    return hash;
}

std::string Text(int writer, uint32_t item, int counter) {
    char head[32], text[48];
    snprintf(head, sizeof head, "W%02dI%03uC%06d", writer, item, counter);
    snprintf(text, sizeof text, "%sK%08X", head, Hash(head));
    return text;
}

constexpr uint32_t kFirstItem = 30;  // items 30..37, in the cache alone
constexpr uint32_t kItems = 8;
constexpr int kWriters = 6, kReaders = 8, kWrites = 30000, kReads = 100000;

struct Seen {
    long reads = 0, bad = 0;
    std::string firstBad;
};

// One reader's output: every read gives a whole text of its item, and no
// writer's counter goes back on an item.
void CheckReads(const std::string &out, Seen &seen) {
    std::map<std::pair<uint32_t, int>, int> last;  // (item, writer) -> counter
    for (const std::string &line : nvtest::Lines(out)) {
        if (line.compare(0, 7, "= read ") != 0) continue;  // the pause, a library message
        unsigned item = 0;
        int result = 0, writer = 0, textItem = 0, counter = 0;
        unsigned hash = 0;
        char head[32];
        ++seen.reads;
        const bool parsed = sscanf(line.c_str(), "= read %u -> %d \"W%2dI%3dC%6dK%8X\"", &item, &result, &writer,
                                   &textItem, &counter, &hash) == 6;
        if (parsed) snprintf(head, sizeof head, "W%02dI%03dC%06d", writer, textItem, counter);
        bool good = parsed && result >= 0 && static_cast<unsigned>(textItem) == item && Hash(head) == hash;
        if (good) {
            auto [at, inserted] = last.emplace(std::make_pair(item, writer), counter);
            if (!inserted && counter < at->second) good = false;
            at->second = counter;
        }
        if (!good && seen.bad++ == 0) seen.firstBad = line;
    }
}

// Writers change the items as fast as they can while readers read them;
// their output goes to files, so that no process stalls on a full pipe
// and the reads overlap the writes.
TEST(LockStress, ReadersSeeWholeRecordsInOrder) {
    nvsim::Device device(Phone());
    std::vector<std::string> fill;
    for (uint32_t i = 0; i < kItems; ++i) fill.push_back("write " + std::to_string(kFirstItem + i) + " " + Text(99, kFirstItem + i, 0));
    device.call(fill);
    std::vector<nvsim::Process> processes;
    for (int writer = 0; writer < kWriters; ++writer) {
        // Each starts with a pause, so that all are running when the first
        // write comes.
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/null", nvsim::ProbePath(),
                                         "sleep 300"};
        for (int counter = 0; counter < kWrites; ++counter) {
            const uint32_t item = kFirstItem + static_cast<uint32_t>(counter + writer) % kItems;
            argv.push_back("write " + std::to_string(item) + " " + Text(writer, item, counter));
        }
        processes.push_back(device.start(argv));
    }
    for (int reader = 0; reader < kReaders; ++reader) {
        std::vector<std::string> argv = {"/bin/sh", "-c",
                                         "exec \"$0\" \"$@\" >/tmp/reads" + std::to_string(reader), nvsim::ProbePath(),
                                         "sleep 300"};
        for (int read = 0; read < kReads; ++read) {
            argv.push_back("read " + std::to_string(kFirstItem + static_cast<uint32_t>(read + reader) % kItems));
        }
        processes.push_back(device.start(argv));
    }
    for (nvsim::Process &process : processes) EXPECT_EQ(device.wait(process).status, 0);
    Seen seen;
    for (int reader = 0; reader < kReaders; ++reader) CheckReads(device.readFile("/tmp/reads" + std::to_string(reader)), seen);
    std::cout << "lock stress: " << seen.reads << " reads under " << kWriters << " writers, " << seen.bad << " bad\n";
    EXPECT_EQ(seen.reads, static_cast<long>(kReaders) * kReads);
    EXPECT_EQ(seen.bad, 0) << "first: " << seen.firstBad;
}

}  // namespace stress

namespace torture {

// Items of every kind: the nvdata file, the settings blocks, the cache
// alone. Every value written is a 9-character token three times over, so
// that a record mixed of two writes shows.
const std::vector<uint32_t> kItems = {0, 1, 2, 3, 4, 5, 100, 101, 102, 103, 104, 105, 106, 107, 30, 31, 32, 33};
bool Persistent(uint32_t item) { return item < 26 || (item >= 100 && item < 163); }

std::string Value(char role, int process, int counter) {
    char token[16];
    snprintf(token, sizeof token, "%c%02d%05d|", role, process % 100, counter % 100000);
    return std::string(token) + token + token;
}

bool WellFormed(const std::string &text) {
    return text.size() == 27 && text[8] == '|' && text == text.substr(0, 9) + text.substr(0, 9) + text.substr(0, 9);
}

struct Counts {
    int kills = 0;           // processes that died of SIGKILL
    int reads = 0;           // reads that returned a record
    int damagedReads = 0;    // reads of a record that failed its checksum
    int mixed = 0;           // reads that returned a text no writer wrote
    int slow = 0;            // commands that took longer than a second
    int damagedAfterRound = 0;
    int recoveries = 0;      // locks taken over from a dead holder
};

// The result lines of reads in a probe's output.
void CountReads(const std::string &out, Counts &counts) {
    for (const std::string &line : nvtest::Lines(out)) {
        if (line.compare(0, 7, "= read ") != 0) continue;
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const int result = std::atoi(line.c_str() + arrow + 4);
        const size_t quote = line.find('"', arrow);
        const std::string text =
            quote == std::string::npos ? "" : line.substr(quote + 1, line.rfind('"') - quote - 1);
        if (result < 0) {
            ++counts.damagedReads;
        } else if (WellFormed(text)) {
            ++counts.reads;
        } else {
            if (counts.mixed++ < 3) ADD_FAILURE() << "a read returned a text no writer wrote: " << line;
        }
    }
}

enum Role { kReader, kWriter, kCommitter };

class Loop {
public:
    Loop(nvsim::Device &device, unsigned seed) : device_(device), random_(seed) {}

    nvsim::Process Start(Role role) {
        const int id = next_++;
        std::vector<std::string> commands;
        for (int batch = 0; batch < 40; ++batch) {
            for (int i = 0; i < (role == kCommitter ? 1 : 10); ++i) {
                const uint32_t item = kItems[Pick(kItems.size())];
                const int counter = batch * 10 + i;
                if (role == kReader) {
                    commands.push_back("read " + std::to_string(item));
                } else if (role == kWriter) {
                    commands.push_back("write " + std::to_string(item) + " " + Value('w', id, counter));
                } else {
                    const uint32_t persistent = kItems[Pick(14)];
                    commands.push_back(batch % 5 == 4 ? "commit"
                                                      : "writecommit " + std::to_string(persistent) + " " +
                                                            Value('c', id, counter));
                }
            }
            commands.push_back("sleep 8");
        }
        return device_.startCall(commands, Prompt());
    }

    void Collect(nvsim::Process &process, Counts &counts) {
        nvsim::RunResult result = device_.wait(process);
        if (result.status == 128 + SIGKILL) ++counts.kills;
        CountReads(result.out, counts);
        for (size_t at = 0; (at = result.out.find(kRecovered, at)) != std::string::npos; at += kRecovered.size()) {
            ++counts.recoveries;
        }
        for (const std::string &line : nvtest::Lines(result.err)) {
            if (line.find(" took ") == std::string::npos) continue;
            if (counts.slow++ < 3) ADD_FAILURE() << line;
        }
    }

    // One round: 16 processes, `kills` of them killed at random moments and
    // replaced; then the rest end (readers are killed too, but writers and
    // committers end by themselves where a dead holder cannot be recovered).
    void Round(int kills, bool holdersMayDie, Counts &counts) {
        std::vector<std::pair<Role, nvsim::Process>> running;
        for (int i = 0; i < 16; ++i) {
            const Role role = i < 8 ? kReader : i < 13 ? kWriter : kCommitter;
            running.emplace_back(role, Start(role));
        }
        for (int kill = 0; kill < kills; ++kill) {
            std::this_thread::sleep_for(std::chrono::microseconds(500 + Pick(8000)));
            size_t victim = Pick(running.size());
            if (!holdersMayDie) victim = Pick(8);
            auto &[role, process] = running[victim];
            ::kill(process.pid, SIGKILL);
            Collect(process, counts);
            process = Start(role);
        }
        for (auto &[role, process] : running) {
            if (role == kReader) ::kill(process.pid, SIGKILL);
            Collect(process, counts);
        }
    }

    // Every item reads a value some writer wrote (or fails its checksum,
    // where a writer died in the middle of the record); a fresh process
    // writes and commits at once.
    void Check(Counts &counts, bool afterReboot) {
        std::vector<std::string> reads;
        for (uint32_t item : kItems) {
            if (!afterReboot || Persistent(item)) reads.push_back("read " + std::to_string(item));
        }
        nvsim::RunResult result = device_.call(reads, Prompt());
        EXPECT_EQ(result.err, "");
        Counts check;
        CountReads(result.out, check);
        counts.mixed += check.mixed;
        if (afterReboot) {
            EXPECT_EQ(check.damagedReads, 0) << "the tiers keep whole records only:\n" << result.out;
        } else {
            counts.damagedAfterRound += check.damagedReads;
        }
        EXPECT_EQ(check.reads + check.damagedReads, static_cast<int>(reads.size())) << result.out;
        nvsim::RunResult write = device_.call({"write 30 " + Value('x', 0, 0), "commit"}, Prompt());
        EXPECT_EQ(write.err, "");
        EXPECT_EQ(nvtest::Lines(write.out).back(), "= commit -> 0\n") << write.out;
    }

    // Gives every item a well-formed value, committed.
    void Fill() {
        std::vector<std::string> writes;
        for (uint32_t item : kItems) writes.push_back("write " + std::to_string(item) + " " + Value('i', 0, 0));
        writes.push_back("commit");
        EXPECT_EQ(nvtest::Lines(device_.call(writes).out).back(), "= commit -> 0\n");
    }

private:
    size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

    nvsim::Device &device_;
    std::mt19937 random_;
    int next_ = 0;
};

// Rounds of random SIGKILLs among 16 processes that read, write and
// commit: after each, nothing waits for a dead process and every item
// holds a value some writer wrote, also after a reboot. Without a robust
// list (qemu-user) only readers are killed.
TEST(RandomKills, NothingWaitsForTheDead) {
    const bool holdersMayDie = KernelKeepsRobustList();
    const int rounds = holdersMayDie ? 5 : 3;
    const int killsPerRound = holdersMayDie ? 50 : 30;
    nvsim::Device device(Phone());
    Loop loop(device, 21);
    loop.Fill();
    Counts counts;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        loop.Round(killsPerRound, holdersMayDie, counts);
        loop.Check(counts, false);
        device.reboot();
        loop.Check(counts, true);
        loop.Fill();
    }
    std::cout << "random kills: " << counts.kills << " processes killed in " << rounds << " rounds"
              << (holdersMayDie ? "" : " (readers only: no robust list)") << "; reads " << counts.reads
              << " whole, " << counts.damagedReads << " of a damaged record, " << counts.mixed << " mixed; "
              << counts.slow << " commands over 1 s; " << counts.recoveries << " locks recovered from a dead holder; "
              << counts.damagedAfterRound << " records left damaged by a dying writer\n";
    EXPECT_GE(counts.kills, rounds * killsPerRound * 4 / 5) << "most victims were still running";
    EXPECT_EQ(counts.mixed, 0);
    EXPECT_EQ(counts.slow, 0);
    // A run in which no holder died inside the lock would show nothing.
    if (holdersMayDie) {
        EXPECT_GT(counts.recoveries, 0);
    }
}

}  // namespace torture

}  // namespace
