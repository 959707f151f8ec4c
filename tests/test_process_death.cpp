// SPDX-License-Identifier: MIT
// A process may die at any instruction, as power may fail at any request.
// nvkill (tests/probe/nvkill.cpp) runs an item write, a commit, a binary
// value's write and the load and kills each at every point inside the
// library's changes of the region; for every point a fresh process then
// gets through within a second, every item reads its old or its new value,
// and what the reads called committed is what a commit and a reboot give.
#include <pthread.h>
#include <signal.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

constexpr int kCannotTrace = 77;
constexpr const char *kNvdataPath = "/KelmoDir/nvdata/EEPROM.dat";

// Under the sanitizers every process runs several times slower: there
// every kSanitizedSample-th point runs.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kSample = 7;
#else
constexpr long kSample = 1;
#endif

// The region's sequence word: the first of the lock's slot, after the ready
// word at the slot's alignment.
constexpr size_t kSequenceOffset = alignof(pthread_rwlock_t) > 4 ? alignof(pthread_rwlock_t) : 4;

std::string TracerPath() {
    const std::string probe = nvsim::ProbePath();
    return probe.substr(0, probe.rfind('/') + 1) + "nvkill";
}

nvsim::DeviceDescription Phone() {
    nvsim::DeviceDescription description = nvtest::PhoneDescription();
    description.files[kNvdataPath] = {nvtest::NvdataFile({"v0", "v1"}), 0640};
    return description;
}

nvsim::RunOptions Prompt() {
    nvsim::RunOptions options;
    options.env.push_back("NVCALL_SLOW_MS=1000");
    options.env.push_back("ASAN_OPTIONS=detect_leaks=0");  // LeakSanitizer cannot run under ptrace
    options.timeoutMs = 60000;
    return options;
}

// A binary value of two chunks: items 137 and 138 hold its upper-case
// hexadecimal text, 27 and 13 characters.
const std::string kValue = nvtest::Hex(nvtest::Pattern(20, 5));
std::string Chunk(size_t first, size_t length) {
    std::string text = kValue.substr(first, length);
    for (char &c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

// The reads of the check, each with the texts it may give: the old value
// and the new one.
struct Read {
    std::string command;
    std::string before, after;
};

struct Operation {
    const char *name;
    const char *points;                 // nvkill's kind of point: step or syscall
    bool boots;                         // the traced process is the first of the boot (the load)
    std::vector<std::string> setup;     // run before it, by another process
    std::vector<std::string> commands;  // of the traced process
    std::vector<Read> reads;
};

const std::vector<Operation> &Operations() {
    static const std::vector<Operation> operations = {
        {"ItemWrite", "step", false, {}, {"write 1 new"}, {{"read 1", "v1", "new"}, {"read 150", "", ""}}},
        {"Commit",
         "step",
         false,
         {"write 1 new", "write 150 new"},
         {"commit"},
         {{"read 1", "new", "new"}, {"read 150", "new", "new"}}},
        {"ValueWrite",
         "step",
         false,
         {},
         {"wbuf 137 " + kValue},
         {{"read 137", "", Chunk(0, 27)}, {"read 138", "", Chunk(27, 13)}, {"read 1", "v1", "v1"}}},
        {"Load", "syscall", true, {}, {"read 0"}, {{"read 0", "v0", "v0"}, {"read 1", "v1", "v1"}, {"read 150", "", ""}}},
    };
    return operations;
}

void PrintTo(const Operation &operation, std::ostream *out) { *out << operation.name; }

nvsim::RunResult Traced(nvsim::Device &device, const Operation &operation, long point) {
    std::vector<std::string> argv = {TracerPath(), operation.points, std::to_string(point), nvsim::ProbePath()};
    argv.insert(argv.end(), operation.commands.begin(), operation.commands.end());
    return device.run(argv, Prompt());
}

// The text a probe line gives ("= read 1 -> 0 \"v1\"", "= rbuf ... -> 0 HEX"),
// with its result code.
bool Parse(const std::string &out, const std::string &command, int &result, std::string &text) {
    const std::string prefix = "= " + command + " -> ";
    for (const std::string &line : nvtest::Lines(out)) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        result = std::atoi(line.c_str() + prefix.size());
        const size_t blank = line.find(' ', prefix.size());
        text = blank == std::string::npos ? "" : line.substr(blank + 1, line.size() - blank - 2);
        if (text.size() >= 2 && text.front() == '"') text = text.substr(1, text.size() - 2);
        return true;
    }
    return false;
}

const std::string kNotReached = "not reached";

// One kill point on a fresh device: the empty string when everything held,
// kNotReached, else what went wrong.
std::string KillAt(const Operation &operation, long point) {
    nvsim::Device device(Phone());
    if (!operation.boots) device.call({"echo load"});
    if (!operation.setup.empty()) device.call(operation.setup);
    nvsim::RunResult killed = Traced(device, operation, point);
    // The load's system calls vary a little from run to run (its reads of
    // the tool's pipe): a run may end before the last points.
    if (killed.status == 0 && killed.err.find("nvkill: killed") == std::string::npos) return kNotReached;
    if (killed.status != 128 + SIGKILL) return "not killed (status " + std::to_string(killed.status) + "): " + killed.err;

    std::vector<std::string> commands;
    for (const Read &read : operation.reads) commands.push_back(read.command);
    std::vector<std::string> checked = commands;
    checked.push_back("commit");
    nvsim::RunResult next = device.call(checked, Prompt());
    if (next.status != 0 || !next.err.empty()) return "the next process: " + next.err + next.out;
    device.reboot();
    nvsim::RunResult rebooted = device.call(commands, Prompt());
    std::string failures;
    for (const Read &read : operation.reads) {
        int result = 0, resultAfter = 0;
        std::string text, textAfter;
        if (!Parse(next.out, read.command, result, text) || !Parse(rebooted.out, read.command, resultAfter, textAfter)) {
            failures += read.command + ": no result\n";
            continue;
        }
        if (result < 0 || (text != read.before && text != read.after)) {
            failures += read.command + " gave " + std::to_string(result) + " \"" + text + "\"\n";
        }
        if (resultAfter != 0 || textAfter != text) {
            failures += read.command + " gave " + std::to_string(result) + " \"" + text +
                        "\", after a commit and a reboot " + std::to_string(resultAfter) + " \"" + textAfter + "\"\n";
        }
    }
    return failures.empty() ? "" : failures + next.out;
}

class KilledInAChange : public ::testing::TestWithParam<Operation> {};

TEST_P(KilledInAChange, EveryItemOldOrNewAndCommittedMeansKept) {
    const Operation &operation = GetParam();
    long points = 0;
    {
        nvsim::Device device(Phone());
        if (!operation.boots) device.call({"echo load"});
        if (!operation.setup.empty()) device.call(operation.setup);
        nvsim::RunResult counted = Traced(device, operation, 0);
        if (counted.status == kCannotTrace) GTEST_SKIP() << counted.err;
        ASSERT_EQ(counted.status, 0) << counted.err;
        ASSERT_EQ(sscanf(counted.err.c_str(), "nvkill: %ld points", &points), 1) << counted.err;
    }
    ASSERT_GT(points, 0);

    std::atomic<long> next{1};
    std::atomic<long> tried{0}, survived{0}, notReached{0};
    std::mutex failuresLock;
    std::map<long, std::string> failures;
    std::vector<std::thread> workers;
    for (int worker = 0; worker < 6; ++worker) {
        workers.emplace_back([&] {
            for (long point; (point = next.fetch_add(kSample)) <= points;) {
                const std::string failure = KillAt(operation, point);
                if (failure == kNotReached) {
                    ++notReached;
                    continue;
                }
                ++tried;
                if (failure.empty()) {
                    ++survived;
                } else {
                    std::lock_guard<std::mutex> guard(failuresLock);
                    failures[point] = failure;
                }
            }
        });
    }
    for (std::thread &worker : workers) worker.join();
    std::cout << "process death, " << operation.name << ": " << points << " kill points (" << operation.points
              << "s in its changes), " << tried << " tried (every " << kSample << "), " << survived << " survived, " << notReached
              << " not reached in their run\n";
    int shown = 0;
    for (const auto &[point, failure] : failures) {
        if (shown++ < 3) ADD_FAILURE() << "killed at point " << point << ":\n" << failure;
    }
    EXPECT_GT(tried, 0);
    EXPECT_EQ(survived, tried);
    EXPECT_LE(notReached * 4, tried) << "most points must be reached";
}

// A writer killed in its change: the next writer recovers the lock and
// leaves the region whole (the sequence even), so that no reader waits.
TEST(KilledInAChange, NextWriterEndsTheChange) {
    nvsim::Device device(Phone());
    device.call({"echo load"});
    nvsim::RunResult killed =
        device.run({TracerPath(), "step", "1", nvsim::ProbePath(), "write 1 new"}, Prompt());
    if (killed.status == kCannotTrace) GTEST_SKIP() << killed.err;
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    EXPECT_EQ(nvtest::Lines(device.call({"write 30 x"}, Prompt()).out).back(), "= write 30 x -> 0\n");
    const std::string region = device.readFile("/dev/shm/libnvkeep_cache");
    uint32_t sequence = 1;
    ASSERT_GT(region.size(), kSequenceOffset + sizeof sequence);
    memcpy(&sequence, region.data() + kSequenceOffset, sizeof sequence);
    EXPECT_EQ(sequence % 2, 0u) << "the region is left changing";
}

INSTANTIATE_TEST_SUITE_P(Operations, KilledInAChange, ::testing::ValuesIn(Operations()),
                         [](const ::testing::TestParamInfo<Operation> &row) { return std::string(row.param.name); });

}  // namespace
