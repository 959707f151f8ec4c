// SPDX-License-Identifier: MIT
// NvKeep_WaitForChange across processes: a waiter wakes on another
// process's write, every waiter wakes on one change, a change made while a
// waiter was between two calls is reported by the second, and a waiter that
// is killed while it sleeps leaves nothing that costs a writer or a reader.
#include <signal.h>

#include <sstream>

#include "support.h"

using namespace nvtest;

namespace {

constexpr const char *kReady = "= echo ready -> 0\n";

// The number after "= COMMAND -> CODE " on the line of the command.
int64_t DataOf(const std::string &out, const std::string &command) {
    const std::string head = "= " + command + " -> ";
    const size_t at = out.find(head);
    if (at == std::string::npos) return -1;
    std::istringstream line(out.substr(at + head.size()));
    int code = 0;
    int64_t data = -1;
    line >> code >> data;
    return data;
}

// A waiter's wake-up came from the change, not from its time-out: its
// clock after the wait is well before the time-out's end.
constexpr int64_t kWellBeforeTimeOutUs = 5000000;

int CodeOf(const std::string &out, const std::string &command) {
    const std::string head = "= " + command + " -> ";
    const size_t at = out.find(head);
    return at == std::string::npos ? -99 : std::stoi(out.substr(at + head.size()));
}

// A waiter that takes its first generation, says so, then waits up to ms.
nvsim::Process StartWaiter(nvsim::Device &device, int ms, const std::vector<std::string> &after = {}) {
    std::vector<std::string> commands = {"wait 0", "echo ready", "wait " + std::to_string(ms)};
    commands.insert(commands.end(), after.begin(), after.end());
    return device.startCall(commands);
}

class ChangeWait : public ::testing::Test {
protected:
    nvsim::Device device_{PhoneDescription()};
};

}  // namespace

TEST_F(ChangeWait, WithoutAGenerationReturnsAtOnceAndThenTimesOut) {
    const std::string out = Calls(device_, {"wait 0", "wait 0", "wait 50", "clock", "write 140 x", "wait 0", "wait 0"});
    EXPECT_EQ(CodeOf(out, "wait 0"), 0) << out;
    EXPECT_GE(DataOf(out, "wait 0"), 2) << "the load was one change: " << out;
    EXPECT_NE(out.find("= wait 0 -> 1 "), std::string::npos) << out;
    EXPECT_NE(out.find("= wait 50 -> 1 "), std::string::npos) << out;
    // The write is seen by the next call, and only once.
    const std::vector<std::string> lines = Lines(out);
    ASSERT_EQ(lines.size(), 7u) << out;
    EXPECT_EQ(lines[5].rfind("= wait 0 -> 0 ", 0), 0u) << out;
    EXPECT_EQ(lines[6], "= wait 0 -> 1 " + lines[5].substr(14)) << out;
}

// The waiter in one process wakes within 100 ms of a write in another.
TEST_F(ChangeWait, WakesOnAnotherProcessesWrite) {
    Calls(device_, {"read 100"});  // the load, before anyone waits
    nvsim::Process waiter = StartWaiter(device_, 10000, {"clock"});
    ASSERT_TRUE(device_.waitForOutput(waiter, kReady));
    Calls(device_, {"sleep 100"});  // the waiter is asleep by now
    const std::string wrote = Calls(device_, {"clock", "write 140 changed"});
    const nvsim::RunResult woke = device_.wait(waiter);
    ASSERT_EQ(woke.status, 0) << woke.err;
    EXPECT_EQ(CodeOf(woke.out, "wait 10000"), 0) << woke.out;
    EXPECT_GT(DataOf(woke.out, "wait 10000"), DataOf(woke.out, "wait 0"));
    const int64_t latencyUs = DataOf(woke.out, "clock") - DataOf(wrote, "clock");
    EXPECT_LT(latencyUs, 100000) << "from the write to the waiter's return";
}

TEST_F(ChangeWait, EveryWaiterWakesOnOneChange) {
    Calls(device_, {"read 100"});
    std::vector<nvsim::Process> waiters;
    for (int i = 0; i < 12; ++i) {
        waiters.push_back(StartWaiter(device_, 20000, {"clock"}));
        ASSERT_TRUE(device_.waitForOutput(waiters.back(), kReady));
    }
    const std::string wrote = Calls(device_, {"sleep 100", "clock", "write 150 once"});
    for (nvsim::Process &waiter : waiters) {
        const nvsim::RunResult woke = device_.wait(waiter);
        EXPECT_EQ(CodeOf(woke.out, "wait 20000"), 0) << woke.out;
        EXPECT_LT(DataOf(woke.out, "clock") - DataOf(wrote, "clock"), kWellBeforeTimeOutUs);
    }
}

// The change happens while the waiter runs other code: the next call, even
// one that would not wait at all, reports it.
TEST_F(ChangeWait, ChangeBetweenTwoWaitsIsReportedByTheSecond) {
    Calls(device_, {"read 100"});
    for (const std::string &change : {std::string("write 140 between"), std::string("commit")}) {
        SCOPED_TRACE(change);
        nvsim::Process waiter = device_.startCall({"wait 0", "echo ready", "sleep 400", "wait 0"});
        ASSERT_TRUE(device_.waitForOutput(waiter, kReady));
        Calls(device_, {change});
        const nvsim::RunResult woke = device_.wait(waiter);
        const std::vector<std::string> lines = Lines(woke.out);
        ASSERT_EQ(lines.size(), 4u) << woke.out;
        EXPECT_EQ(lines[3].rfind("= wait 0 -> 0 ", 0), 0u) << woke.out;
    }
}

// A waiter killed in its sleep holds nothing: the next write and read do
// not wait, and a later waiter still wakes.
TEST_F(ChangeWait, KilledWaiterCostsNothing) {
    Calls(device_, {"read 100"});
    nvsim::Process doomed = StartWaiter(device_, 60000);
    ASSERT_TRUE(device_.waitForOutput(doomed, kReady));
    Calls(device_, {"sleep 50"});
    ASSERT_EQ(kill(doomed.pid, SIGKILL), 0);
    EXPECT_EQ(device_.wait(doomed).status, 128 + SIGKILL);

    nvsim::RunOptions quick;
    quick.env.push_back("NVCALL_SLOW_MS=50");
    const nvsim::RunResult after = device_.call({"write 140 a", "read 140", "writecommit 141 b", "read 141"}, quick);
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.err, "") << "nothing waited";
    EXPECT_EQ(after.out.find(" -> -"), std::string::npos) << after.out;

    nvsim::Process waiter = StartWaiter(device_, 10000, {"clock"});
    ASSERT_TRUE(device_.waitForOutput(waiter, kReady));
    const std::string wrote = Calls(device_, {"sleep 50", "clock", "write 140 c"});
    const std::string woke = device_.wait(waiter).out;
    EXPECT_EQ(CodeOf(woke, "wait 10000"), 0);
    EXPECT_LT(DataOf(woke, "clock") - DataOf(wrote, "clock"), kWellBeforeTimeOutUs);
}
