// SPDX-License-Identifier: MIT
// Power cuts at every step of an operation, for any test that opts in. A
// case names the probe commands of its operation, what a reader sees (a
// snapshot of named items, e.g. "item 140", "raw region", "partition 7")
// and what the operation does to it; the fixture finds the operation's cut
// points, runs it once per point on a fresh phone with the power cut there,
// reboots, and asserts that every item reads what it held before or what
// the operation gave it. Then the case's next operation runs without a cut
// and, after a further reboot, every item must read what the cut left with
// the next operation on top.
//
// Steps that are cut:
//   flash  every erase and program request the operation makes, a program
//          also in its middle after the page counts that matter; the trace
//          names the partition and its block ("the program of partition 7
//          block 2 after 8 pages"), and the point after the last request
//          (no cut) is tried too;
//   file   every system call of the given names on the given paths, the
//          process killed before its n-th call, n counting up until the
//          operation ends without meeting one.
#pragma once

#include <signal.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace powercut {

// What a reader sees, item by item.
using Snapshot = std::map<std::string, std::string>;

struct Operation {
    std::vector<std::string> commands;           // probe commands, run after the load
    std::function<void(Snapshot &)> apply = {};  // what the operation does to what a reader sees
};

inline Snapshot After(const Snapshot &before, const Operation &operation) {
    Snapshot after = before;
    if (operation.apply) operation.apply(after);
    return after;
}

struct CutPoint {
    std::string what;
    // Flash: erase and program requests that complete first, and the whole
    // pages a cut program stores (-1: none). afterOps -1: no flash cut.
    int32_t afterOps = -1;
    int32_t pages = -1;
    // File: the n-th call of this name on the case's paths kills the process.
    std::string call;
    int n = 0;
};

// Page counts of a cut program worth telling apart: nothing, the item
// records (page 0), up to the raw checksum (page 8), the checksum and the
// first raw bytes, half the block, all but the last page.
constexpr int32_t kPageCounts[] = {-1, 1, 8, 9, 32, 63};
// The same for block 0 (partition table, factory area): nothing, the
// table's page, up to the factory area, its first page, the whole area, all
// but the last page.
constexpr int32_t kBlock0PageCounts[] = {-1, 1, 32, 33, 34, 63};
static_assert(std::size(kPageCounts) == std::size(kBlock0PageCounts), "one count of cut points per program");

// "partition 7 block 2" for an erase block of the default layout.
inline std::string PartitionBlock(uint32_t block) {
    const nvsim::PartitionLayout layout = nvsim::FlashImage::DefaultLayout();
    const uint64_t at = uint64_t{block} * nvsim::kBlockSize;
    for (uint32_t p = 9; p-- > 0;) {
        const uint64_t begin = layout[p].offset;
        const uint64_t end = p <= 6 ? begin + nvsim::kBlockSize : layout[p + 1].offset;
        if (at >= begin && at < end) {
            return "partition " + std::to_string(p) + " block " + std::to_string((at - begin) / nvsim::kBlockSize);
        }
    }
    return "block " + std::to_string(block) + " (no partition)";
}

inline CutPoint FlashCut(const std::string &what, int32_t afterOps, int32_t pages) {
    CutPoint point;
    point.what = what;
    point.afterOps = afterOps;
    point.pages = pages;
    return point;
}

constexpr const char *kNoCut = "after the last request (no cut)";

// The erase and program requests of an operation, from a run without a cut
// on a fresh phone.
inline std::vector<CutPoint> FlashCutPoints(const nvsim::DeviceDescription &description,
                                            const std::vector<std::string> &commands) {
    nvsim::Device device(description);
    device.call({nvtest::kBegin});
    device.clearFlashLog();
    device.call(commands);
    std::vector<CutPoint> points;
    std::map<uint32_t, int> programs;  // requests per block: the kernel may split a program
    int32_t op = 0;
    for (const std::string &line : device.flashLog()) {
        unsigned long long first = 0, second = 0;
        if (sscanf(line.c_str(), "erase %llu", &first) == 1) {
            points.push_back(FlashCut("during the erase of " + PartitionBlock(static_cast<uint32_t>(first)), op, -1));
            ++op;
        } else if (sscanf(line.c_str(), "write %llu %llu", &first, &second) == 2) {
            const auto block = static_cast<uint32_t>(first / nvsim::kBlockSize);
            const int request = ++programs[block];
            const std::string program = "during the program of " + PartitionBlock(block) +
                                        (request > 1 ? " (request " + std::to_string(request) + ")" : "");
            for (int32_t pages : block == 0 ? kBlock0PageCounts : kPageCounts) {
                const std::string stored = pages < 0 ? ", no page stored" : " after " + std::to_string(pages) + " pages";
                points.push_back(FlashCut(program + stored, op, pages));
            }
            ++op;
        }
    }
    points.push_back(FlashCut(kNoCut, op, -1));
    return points;
}

// LeakSanitizer cannot run under ptrace; the traced processes skip it.
inline nvsim::RunOptions Traced() {
    nvsim::RunOptions options;
    options.env.push_back("ASAN_OPTIONS=detect_leaks=0");
    return options;
}

// Runs the commands with the power cut at the point, then reboots; true
// when the cut was met.
inline bool RunWithCut(nvsim::Device &device, const std::vector<std::string> &commands, const CutPoint &cut,
                       const std::vector<std::string> &paths = {}) {
    device.call({nvtest::kBegin});
    if (!cut.call.empty()) {
        std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null"};
        for (const std::string &path : paths) argv.insert(argv.end(), {"-P", path});
        argv.insert(argv.end(), {"-e", "inject=" + cut.call + ":signal=KILL:when=" + std::to_string(cut.n),
                                 nvsim::ProbePath()});
        argv.insert(argv.end(), commands.begin(), commands.end());
        const nvsim::RunResult run = device.run(argv, Traced());
        const bool met = run.status != 0;
        if (met) {
            EXPECT_EQ(run.status, 128 + SIGKILL) << cut.what << ": " << run.err;
        } else {
            EXPECT_EQ(run.out.find(" -> -"), std::string::npos) << run.out;
        }
        device.reboot();
        return met;
    }
    nvsim::FlashControlBlock &control = device.flash();
    nvsim::StoreField(control.cutPages, cut.pages);
    nvsim::StoreField(control.cutAfterOps, cut.afterOps);
    device.call(commands);
    const bool met = nvsim::LoadField(control.dead) != 0;
    nvsim::StoreField(control.cutAfterOps, -1);
    device.reboot();
    return met;
}

// How the items of a snapshot may land after a cut.
enum class Landing {
    Together,  // all from before the operation or all from after it
    EachItem,  // each item on its own (tiers written one after the other)
};

// An operation cut at a given point before the case's own cut.
struct EarlierCut {
    Operation operation;
    CutPoint point;
};

struct Case {
    nvsim::DeviceDescription description;
    std::function<void(nvsim::Device &)> prepare = {};  // on each fresh phone, before anything runs
    std::function<Snapshot(nvsim::Device &)> look;      // what a reader sees now
    Operation operation;                                // the operation that is cut
    // Runs without a cut after the first reboot; none: the phone only
    // reboots again, and every item must read as after the first.
    std::optional<Operation> next;
    Landing landing = Landing::Together;
    // Readings an item may also give after a cut, when the operation cannot
    // keep the old content through it (a partition written in place).
    Snapshot torn;
    std::vector<EarlierCut> earlier;
    bool flashSteps = true;
    // File steps: the system calls cut, on these paths.
    std::vector<std::string> fileCalls;
    std::vector<std::string> filePaths;
    // Further checks on the phone after the first reboot, and after the
    // next operation (before the further reboot).
    std::function<void(nvsim::Device &)> afterReboot = {};
    std::function<void(nvsim::Device &)> afterNext = {};
};

struct Tally {
    int tried = 0, survived = 0;
    int leftOld = 0, leftNew = 0, leftTorn = 0;  // how the cuts left the items (Together)
    void add(const Tally &other) {
        tried += other.tried;
        survived += other.survived;
        leftOld += other.leftOld;
        leftNew += other.leftNew;
        leftTorn += other.leftTorn;
    }
};

// Whether an item's reading is allowed: as in one of the sides, or torn.
inline bool Reads(const Snapshot &now, const Snapshot &side, const Snapshot &torn, const std::string &key) {
    const auto seen = now.find(key);
    const auto want = side.find(key);
    if (seen == now.end()) return want == side.end();
    if (want != side.end() && seen->second == want->second) return true;
    const auto tornReading = torn.find(key);
    return tornReading != torn.end() && seen->second == tornReading->second;
}

inline bool Matches(const Snapshot &now, const Snapshot &side, const Snapshot &torn) {
    if (now.size() != side.size()) return false;
    for (const auto &[key, value] : side) {
        if (!Reads(now, side, torn, key)) return false;
    }
    return true;
}

// Where a snapshot differs from every allowed one, for the failure message.
inline std::string Difference(const Snapshot &now, const std::vector<Snapshot> &allowed, const Snapshot &torn = {}) {
    std::ostringstream text;
    for (const auto &[key, value] : allowed.front()) {
        if (now.count(key) == 0) text << key << " unreadable; ";
    }
    for (const auto &[key, value] : now) {
        bool known = false;
        for (const Snapshot &side : allowed) known = known || Reads(now, side, torn, key);
        if (!known) text << key << " reads " << (value.size() > 80 ? std::to_string(value.size()) + " other bytes" : value) << "; ";
    }
    if (text.str().empty()) text << "every item reads as in one of the allowed looks, but not all as in the same";
    return text.str();
}

// What a reader sees after the cut must be what it saw before the operation
// or what the operation gave it.
inline bool Survived(const Case &c, const Snapshot &now, const Snapshot &before, const Operation &operation,
                     Tally *tally = nullptr) {
    const Snapshot after = After(before, operation);
    bool sound = false;
    if (c.landing == Landing::Together) {
        const bool old = Matches(now, before, {});
        const bool landed = Matches(now, after, {});
        const bool torn = !old && !landed && (Matches(now, before, c.torn) || Matches(now, after, c.torn));
        sound = old || landed || torn;
        if (tally != nullptr) {
            tally->leftOld += old ? 1 : 0;
            tally->leftNew += landed && !old ? 1 : 0;
            tally->leftTorn += torn ? 1 : 0;
        }
    } else {
        sound = now.size() == before.size();
        for (const auto &[key, value] : before) {
            sound = sound && (Reads(now, before, c.torn, key) || Reads(now, after, c.torn, key));
        }
    }
    EXPECT_TRUE(sound) << Difference(now, {before, after}, c.torn);
    return sound;
}

// The case's cut points: flash ones from a run without a cut, then file
// ones, found while running (returned with n 0; Run counts n up).
inline std::vector<CutPoint> CutPointsOf(const Case &c) {
    std::vector<CutPoint> points;
    if (c.flashSteps) points = FlashCutPoints(c.description, c.operation.commands);
    for (const std::string &call : c.fileCalls) {
        CutPoint point;
        point.call = call;
        points.push_back(point);
    }
    return points;
}

inline std::unique_ptr<nvsim::Device> Fresh(const Case &c) {
    auto device = std::make_unique<nvsim::Device>(c.description);
    if (c.prepare) c.prepare(*device);
    return device;
}

// One cut point: the earlier cuts, the cut, the reboot, the look, the next
// operation and the look after the further reboot. Returns whether the cut
// was met.
inline bool TryPoint(const Case &c, const Snapshot &initial, const CutPoint &point, Tally &tally) {
    SCOPED_TRACE(point.what);
    std::unique_ptr<nvsim::Device> device = Fresh(c);
    Snapshot seen = initial;
    bool sound = true;
    for (const EarlierCut &before : c.earlier) {
        SCOPED_TRACE("after an earlier cut " + before.point.what);
        EXPECT_TRUE(RunWithCut(*device, before.operation.commands, before.point)) << "the earlier cut was met";
        const Snapshot now = c.look(*device);
        sound = sound && Survived(c, now, seen, before.operation);
        seen = now;
    }
    const bool met = RunWithCut(*device, c.operation.commands, point, c.filePaths);
    if (!point.call.empty() && !met) return false;  // this call was not reached an n-th time
    ++tally.tried;
    const Snapshot now = c.look(*device);
    sound = Survived(c, now, seen, c.operation, &tally) && sound;
    if (c.afterReboot) c.afterReboot(*device);

    // What a reader saw stays, under the next operation's change.
    Snapshot expected = now;
    if (c.next) {
        const nvsim::RunResult result = device->call(c.next->commands);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out.find(" -> -"), std::string::npos) << result.out;
        expected = After(now, *c.next);
        if (c.afterNext) c.afterNext(*device);
    }
    device->reboot();
    const Snapshot later = c.look(*device);
    const bool kept = sound && later == expected;
    EXPECT_TRUE(!sound || kept) << Difference(later, {expected});
    tally.survived += kept ? 1 : 0;
    return met;
}

// Runs the case at each of its cut points and returns the counts.
inline Tally Run(const Case &c) {
    Snapshot initial;
    {
        std::unique_ptr<nvsim::Device> device = Fresh(c);
        initial = c.look(*device);
    }
    Tally tally;
    for (CutPoint point : CutPointsOf(c)) {
        if (point.call.empty()) {
            const bool met = TryPoint(c, initial, point, tally);
            EXPECT_EQ(met, point.what != kNoCut) << point.what;
            continue;
        }
        const std::string call = point.call;
        for (point.n = 1;; ++point.n) {
            point.what = "before " + call + " #" + std::to_string(point.n);
            if (!TryPoint(c, initial, point, tally)) break;
            if (::testing::Test::HasFatalFailure()) return tally;
        }
    }
    return tally;
}

// Prints the counts and asserts that every cut point tried was survived.
inline void Report(const std::string &kind, const Tally &tally) {
    printf("power loss, %s: %d cut points tried, %d survived", kind.c_str(), tally.tried, tally.survived);
    if (tally.leftOld + tally.leftNew + tally.leftTorn > 0) {
        printf(" (%d left the old content, %d the new, %d torn)", tally.leftOld, tally.leftNew, tally.leftTorn);
    }
    printf("\n");
    ::testing::Test::RecordProperty("cuts_tried", tally.tried);
    ::testing::Test::RecordProperty("cuts_survived", tally.survived);
    EXPECT_GT(tally.tried, 0) << kind;
    EXPECT_EQ(tally.survived, tally.tried) << kind;
}

}  // namespace powercut
