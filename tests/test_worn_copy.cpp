// SPDX-License-Identifier: MIT
// A commit that returns 0 is what every later load gives, also when a
// settings copy can no longer be erased, unlocked, tested or programmed, as
// NAND blocks end their life. Each case commits, reboots and reads back.
#include <cerrno>
#include <functional>
#include <map>
#include <random>

#include "cli_support.h"
#include "flash_support.h"

using namespace flashtest;

namespace {

// How a settings copy's block fails, for good.
enum class Wear { kNone, kErase, kUnlock, kBadBlockTest, kMarkedBad, kProgram };

const char *WearName(Wear wear) {
    switch (wear) {
        case Wear::kNone: return "none";
        case Wear::kErase: return "erase";
        case Wear::kUnlock: return "unlock";
        case Wear::kBadBlockTest: return "bad-block test";
        case Wear::kMarkedBad: return "marked bad";
        case Wear::kProgram: return "program";
    }
    return "?";
}

void Wearing(nvsim::Device &device, uint32_t partition, Wear wear) {
    nvsim::BlockFaults &faults = device.flash().faults[BlockOf(partition)];
    faults = nvsim::BlockFaults{};
    switch (wear) {
        case Wear::kNone: break;
        case Wear::kErase: faults.eraseErrno = EIO; break;
        case Wear::kUnlock: faults.unlockErrno = EPERM; break;
        case Wear::kBadBlockTest: faults.badBlockErrno = EIO; break;
        case Wear::kMarkedBad: faults.bad = 1; break;
        case Wear::kProgram: faults.writeErrno = EIO; break;
    }
}

// The result of a commit of one item, and what a boot after it reads.
struct Outcome {
    int result;
    std::string afterReboot;
};

Outcome CommitAndReboot(nvsim::Device &device, uint32_t item, const std::string &text,
                        const std::function<void()> &beforeReboot = [] {}) {
    const std::string command = "writecommit " + std::to_string(item) + " " + text;
    const std::string out = Calls(device, {command});
    const int result = out.find(Result(command, 0)) != std::string::npos ? 0 : -1;
    beforeReboot();
    device.reboot();
    const std::string read = "read " + std::to_string(item);
    const std::string loaded = Calls(device, {read});
    const size_t at = loaded.find("= " + read + " -> ");
    return {result, at == std::string::npos ? loaded : loaded.substr(at)};
}

std::string Loaded(uint32_t item, const std::string &text) { return Result("read " + std::to_string(item), 0, Quoted(text)); }

// The worn first copy: copy 4 can no longer be erased, keeps its old image
// whole, and copies 5 and 6 take each new one.
TEST(WornCopy, ThreeCommitsOnAWornFirstCopyEachSurviveTheReboot) {
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    Wearing(device, 4, Wear::kErase);
    for (const std::string text : {"v1", "v2", "v3"}) {
        SCOPED_TRACE(text);
        const Outcome outcome = CommitAndReboot(device, 150, text);
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.afterReboot, Loaded(150, text));
    }
}

// Each way a copy's write can fail, on each copy alone and on two copies at
// once: a commit that returns 0 is what the next boot reads, and with one
// failed copy the commit still succeeds.
TEST(WornCopy, FailedWritesNeverUndoAnAcknowledgedCommit) {
    const Wear wears[] = {Wear::kErase, Wear::kUnlock, Wear::kBadBlockTest, Wear::kMarkedBad, Wear::kProgram};
    struct Row {
        Wear wear4, wear5, wear6;
    };
    std::vector<Row> rows;
    for (Wear wear : wears) {
        rows.push_back({wear, Wear::kNone, Wear::kNone});
        rows.push_back({Wear::kNone, wear, Wear::kNone});
        rows.push_back({Wear::kNone, Wear::kNone, wear});
    }
    // One copy left to take the image, next to an old whole one or an erased one.
    rows.push_back({Wear::kErase, Wear::kNone, Wear::kProgram});
    rows.push_back({Wear::kProgram, Wear::kNone, Wear::kErase});
    rows.push_back({Wear::kErase, Wear::kProgram, Wear::kNone});
    rows.push_back({Wear::kProgram, Wear::kProgram, Wear::kNone});
    rows.push_back({Wear::kErase, Wear::kErase, Wear::kNone});
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "4: " << WearName(row.wear4) << ", 5: " << WearName(row.wear5)
                                        << ", 6: " << WearName(row.wear6));
        nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
        Wearing(device, 4, row.wear4);
        Wearing(device, 5, row.wear5);
        Wearing(device, 6, row.wear6);
        const int failing = (row.wear4 != Wear::kNone) + (row.wear5 != Wear::kNone) + (row.wear6 != Wear::kNone);
        for (const std::string text : {"n1", "n2"}) {
            const Outcome outcome = CommitAndReboot(device, 150, text);
            if (failing == 1) {
                EXPECT_EQ(outcome.result, 0) << text;
            }
            if (outcome.result == 0) {
                EXPECT_EQ(outcome.afterReboot, Loaded(150, text)) << text;
            }
        }
    }
}

// Random lasting write faults on the three copies between commits of random
// items: every commit that returned 0 is read back after the reboot, and so
// is every item that no failed commit left in doubt.
TEST(WornCopy, RandomWriteFaultsNeverBringAnOldValueBack) {
    std::mt19937 random(26);
    // (A block marked bad stays bad, so that fault is not among these.)
    const Wear wears[] = {Wear::kNone, Wear::kNone, Wear::kNone, Wear::kErase,
                          Wear::kUnlock, Wear::kBadBlockTest, Wear::kProgram};
    nvsim::Device device(PhoneDescription(nvsim::FlashImage::Standard()));
    std::map<uint32_t, std::string> acknowledged;  // item: its last text a commit returned 0 for
    int acknowledgedCommits = 0, oldAfterReboot = 0;
    for (int step = 0; step < 150; ++step) {
        // One copy is sound in each step: with all three failing at once
        // nothing can keep the last image.
        const uint32_t sound = 4 + static_cast<uint32_t>(random() % 3);
        std::string trace;
        for (uint32_t partition : {4u, 5u, 6u}) {
            const Wear wear = partition == sound ? Wear::kNone : wears[random() % std::size(wears)];
            Wearing(device, partition, wear);
            trace += std::string(WearName(wear)) + (partition < 6 ? ", " : "");
        }
        SCOPED_TRACE(trace);
        const uint32_t item = 140 + static_cast<uint32_t>(random() % 8);
        const std::string text = "s" + std::to_string(step);
        // The faults last for the commit; the boot after it reads a sound flash.
        const Outcome outcome = CommitAndReboot(device, item, text, [&] {
            for (uint32_t partition : {4u, 5u, 6u}) Wearing(device, partition, Wear::kNone);
        });
        if (outcome.result == 0) {
            ++acknowledgedCommits;
            acknowledged[item] = text;
            if (outcome.afterReboot != Loaded(item, text)) {
                ++oldAfterReboot;
                ADD_FAILURE() << "step " << step << " item " << item << ": " << outcome.afterReboot;
            }
        } else {
            acknowledged.erase(item);  // old or new, both are right
        }
        std::vector<std::string> reads;
        for (const auto &[other, value] : acknowledged) reads.push_back("read " + std::to_string(other));
        const std::string out = Calls(device, reads);
        for (const auto &[other, value] : acknowledged) {
            if (out.find(Loaded(other, value)) == std::string::npos && other != item) {
                ++oldAfterReboot;
                ADD_FAILURE() << "step " << step << " other " << other << " " << value << ": " << out;
            }
        }
    }
    EXPECT_GT(acknowledgedCommits, 60);
    EXPECT_EQ(oldAfterReboot, 0);
}

// nvkeep status names whole copies that disagree (as after every commit,
// which writes two), and the one a load takes.
TEST(WornCopy, StatusSaysWhichOfTheDisagreeingCopiesALoadTakes) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    image.setSettingsItem(4, 150, "old");
    nvsim::Device device(PhoneDescription(image));
    const nvsim::RunResult result = device.run({clitest::ToolPath(), "status"});
    EXPECT_NE(result.out.find("partition 4 whole, partition 5 whole, partition 6 whole; whole copies disagree; "
                              "a load takes partition 5"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(Calls(device, {"read 150"}), Loaded(150, ""));
}

}  // namespace
