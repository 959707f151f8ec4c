// SPDX-License-Identifier: MIT
// Processes die at any point of an item call (the out-of-memory killer, a
// watchdog): waiting to read, waiting to write, holding the writer side in
// an item write, a commit's flash work, the load or a raw read. The next
// caller recovers the cache lock and goes on within a second; readers never
// wait for a commit's flash work.
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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
    EXPECT_EQ(GoOn(device), GoneOn(row.read0, row.recoveredBy));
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

// The creator dies in its load, with the region ready and the writer side
// held: the first reader after it recovers the lock and reads what the
// load had filled in (the nvdata file comes first).
TEST(KilledHoldingLoad, FirstReaderRecovers) {
    SKIP_WITHOUT_ROBUST_LIST();
    nvsim::DeviceDescription description = Phone();
    description.fwPrintenvDelayMs = 1500;  // below the tool's time limit, so the child ends by itself
    nvsim::Device device(description);
    nvsim::Process loader = device.startCall({"read 0"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    Kill(device, loader);
    EXPECT_EQ(GoOn(device), GoneOn("0 \"v0\"", "ReadLock"));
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

}  // namespace
