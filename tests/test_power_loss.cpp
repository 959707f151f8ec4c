// SPDX-License-Identifier: MIT
// Power loss during commits, on flash that reads as the phone's kernel serves
// it (a torn page reads as success; only the ECC statistics tell). The power
// is cut at every erase and program of an operation and in the middle of
// every program after the page counts that matter; after the reboot every
// item of the settings range and the whole raw region must read either what
// they held before or what the operation gave them, never a mix and never
// unreadable, and must stay so after the next operation and reboot. Each
// loop ends with a run that meets no cut and prints its counts.
#include <cerrno>
#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>

#include "flash_support.h"

using namespace flashtest;

namespace {

struct CutPoint {
    int32_t afterOps;  // erase and program requests that complete first
    int32_t pages;     // whole pages a cut program stores (-1: none)
    std::string what;
};

// Page counts of a cut program worth telling apart: nothing, the item
// records (page 0), up to the raw checksum (page 8), the checksum and the
// first raw bytes, half the block, all but the last page.
const int32_t kPageCounts[] = {-1, 1, 8, 9, 32, 63};
// The same for block 0 (partition table, factory area): nothing, the
// table's page, up to the factory area, its first page, the whole area, all
// but the last page.
const int32_t kBlock0PageCounts[] = {-1, 1, 32, 33, 34, 63};
static_assert(std::size(kPageCounts) == std::size(kBlock0PageCounts), "one count of cut points per program");

// What the settings blocks give a reader: the texts of items 100..162
// (absent when a read failed) and the raw region (empty when it failed).
struct Settings {
    std::map<uint32_t, std::string> items;
    std::vector<uint8_t> raw;
    bool operator==(const Settings &other) const { return items == other.items && raw == other.raw; }
};

// An operation as probe commands, and what it does to the settings.
struct Operation {
    std::vector<std::string> commands;
    std::function<void(Settings &)> apply;
};

Settings After(const Settings &before, const Operation &operation) {
    Settings after = before;
    operation.apply(after);
    return after;
}

Operation ItemCommit(const std::map<uint32_t, std::string> &texts) {
    Operation operation;
    for (const auto &[index, text] : texts) operation.commands.push_back("write " + std::to_string(index) + " " + text);
    operation.commands.push_back("commit");
    operation.apply = [texts](Settings &settings) {
        for (const auto &[index, text] : texts) settings.items[index] = Quoted(text);
    };
    return operation;
}

Operation RawWrite(uint32_t offset, const std::vector<uint8_t> &bytes) {
    return {{"rawwrite " + std::to_string(offset) + " " + Hex(bytes)}, [offset, bytes](Settings &settings) {
                std::copy(bytes.begin(), bytes.end(), settings.raw.begin() + offset);
            }};
}

// The probe's read commands of items first..last-1.
std::vector<std::string> ReadCommands(uint32_t first, uint32_t last) {
    std::vector<std::string> commands;
    for (uint32_t i = first; i < last; ++i) commands.push_back("read " + std::to_string(i));
    return commands;
}

// The texts of the items that read in an output of ReadCommands.
std::map<uint32_t, std::string> ReadTexts(const std::string &out) {
    std::map<uint32_t, std::string> texts;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        unsigned index = 0;
        char text[64] = {};
        if (sscanf(line.c_str(), "= read %u -> 0 %63[^\n]", &index, text) == 2) texts[index] = text;
    }
    return texts;
}

Settings Look(nvsim::Device &device) {
    std::vector<std::string> commands = ReadCommands(100, 163);
    commands.push_back("rawread 0 114656 /tmp/region");
    const std::string out = device.call(commands).out;
    Settings settings;
    settings.items = ReadTexts(out);
    if (out.find("= rawread 0 114656 /tmp/region -> 0\n") != std::string::npos) {
        settings.raw = Bytes(device.readFile("/tmp/region"));
    }
    return settings;
}

// Where two looks differ, for the failure message.
std::string Difference(const Settings &seen, const std::vector<Settings> &allowed) {
    std::ostringstream text;
    if (seen.items.size() != 63) text << (63 - seen.items.size()) << " items unreadable; ";
    if (seen.raw.empty()) text << "raw region unreadable; ";
    for (const auto &[index, value] : seen.items) {
        bool known = false;
        for (const Settings &settings : allowed) known = known || settings.items.at(index) == value;
        if (!known) text << "item " << index << " reads " << value << "; ";
    }
    bool rawKnown = false;
    for (const Settings &settings : allowed) rawKnown = rawKnown || settings.raw == seen.raw;
    if (!seen.raw.empty() && !rawKnown) text << "raw region is none of the expected ones; ";
    return text.str();
}

// The erase and program requests of an operation, from a run without a cut.
std::vector<CutPoint> CutPointsOf(const nvsim::FlashImage &image, const std::vector<std::string> &commands) {
    nvsim::Device device(PhoneDescription(image));
    device.call({kBegin});
    device.clearFlashLog();
    device.call(commands);
    std::vector<CutPoint> points;
    int32_t op = 0;
    for (const std::string &line : device.flashLog()) {
        if (line.rfind("erase ", 0) == 0) {
            points.push_back({op, -1, "during " + line});
            ++op;
        } else if (line.rfind("write ", 0) == 0) {
            const bool block0 = line.rfind("write 0 ", 0) == 0;
            for (int32_t pages : block0 ? kBlock0PageCounts : kPageCounts) {
                points.push_back({op, pages, "during " + line + " after " + std::to_string(pages) + " pages"});
            }
            ++op;
        }
    }
    points.push_back({op, -1, "after the last request (no cut)"});
    return points;
}

// Runs the commands with the power cut at the given point, then reboots;
// true when the cut was met.
bool RunWithCut(nvsim::Device &device, const std::vector<std::string> &commands, const CutPoint &cut) {
    device.call({kBegin});
    nvsim::FlashControlBlock &control = device.flash();
    nvsim::StoreField(control.cutPages, cut.pages);
    nvsim::StoreField(control.cutAfterOps, cut.afterOps);
    device.call(commands);
    const bool met = nvsim::LoadField(control.dead) != 0;
    nvsim::StoreField(control.cutAfterOps, -1);
    device.reboot();
    return met;
}

struct Tally {
    int tried = 0, survived = 0;
};

// Looks after a reboot: what a reader sees must be what it saw before the
// operation or what the operation gave it, never a mix and never less.
bool Survived(const Settings &now, const Settings &before, const Operation &operation) {
    const std::vector<Settings> allowed = {before, After(before, operation)};
    const bool sound = std::find(allowed.begin(), allowed.end(), now) != allowed.end();
    EXPECT_TRUE(sound) << Difference(now, allowed);
    return sound;
}

// An operation cut at a given point before the loop's own cut.
struct EarlierCut {
    Operation operation;
    CutPoint point;
};

// The loop of one commit kind: `cut` runs with the power cut at each of its
// cut points, after the `earlier` cuts, each followed by a reboot; what a
// reader sees after each reboot must be what it saw before or what the
// operation gave it. Then `next` runs without a cut and must land on top of
// what was seen. Without eccStats the device answers ECCGETSTATS with
// ENOTTY, and only the checks of the records and the raw checksum tell a
// torn copy.
Tally PowerLossLoop(const Operation &cut, const Operation &next, bool eccStats = true,
                    const std::vector<EarlierCut> &earlier = {}) {
    const nvsim::FlashImage image = nvsim::FlashImage::Standard();
    const std::vector<CutPoint> points = CutPointsOf(image, cut.commands);
    EXPECT_EQ(points.size(), 2 * (1 + std::size(kPageCounts)) + 1) << "each operation erases and programs two copies";
    Settings initial;
    {
        nvsim::Device device(PhoneDescription(image));
        initial = Look(device);
    }
    // The loop below compares with every item and raw byte of this look.
    [&] {
        ASSERT_EQ(initial.items.size(), 63u);
        ASSERT_EQ(initial.raw.size(), size_t{kRawSize});
    }();
    if (::testing::Test::HasFatalFailure()) return {};

    Tally tally;
    for (const CutPoint &point : points) {
        SCOPED_TRACE(point.what);
        nvsim::Device device(PhoneDescription(image));
        if (!eccStats) device.flash().eccStatsErrno = ENOTTY;
        ++tally.tried;
        Settings seen = initial;
        bool sound = true;
        for (const EarlierCut &before : earlier) {
            SCOPED_TRACE("after an earlier cut " + before.point.what);
            EXPECT_TRUE(RunWithCut(device, before.operation.commands, before.point)) << "the earlier cut was met";
            const Settings now = Look(device);
            sound = sound && Survived(now, seen, before.operation);
            seen = now;
        }
        const bool met = RunWithCut(device, cut.commands, point);
        EXPECT_EQ(met, point.afterOps < points.back().afterOps);
        const Settings now = Look(device);
        sound = sound && Survived(now, seen, cut);

        // What a reader saw stays, under the next operation's change.
        const std::string out = device.call(next.commands).out;
        EXPECT_EQ(out.find(" -> -"), std::string::npos) << out;
        device.reboot();
        const Settings later = Look(device);
        const bool kept = sound && later == After(now, next);
        EXPECT_TRUE(!sound || kept) << Difference(later, {After(now, next)});
        tally.survived += kept ? 1 : 0;
    }
    return tally;
}

void Report(const char *kind, const Tally &tally) {
    printf("power loss, %s: %d cut points tried, %d survived\n", kind, tally.tried, tally.survived);
    EXPECT_EQ(tally.survived, tally.tried) << kind;
}

const Operation kItemCommit = ItemCommit({{140, "new140"}, {150, "new150"}});
const Operation kOtherItemCommit = ItemCommit({{120, "new120"}});
const Operation kNextItemCommit = ItemCommit({{160, "z"}});
const Operation kRawWrite = RawWrite(12345, Pattern(6000, 31));
const Operation kNextRawWrite = RawWrite(100, {0xAB, 0xCD});

}  // namespace

TEST(PowerLoss, SettingsCommit) { Report("settings commit", PowerLossLoop(kItemCommit, kNextItemCommit)); }

TEST(PowerLoss, RawWrite) { Report("raw write", PowerLossLoop(kRawWrite, kNextRawWrite)); }

TEST(PowerLoss, RawWriteThenItemCommit) {
    Report("raw write, then an item commit", PowerLossLoop(kRawWrite, kNextItemCommit));
}

TEST(PowerLoss, ItemCommitThenRawWrite) {
    Report("settings commit, then a raw write", PowerLossLoop(kItemCommit, kNextRawWrite));
}

// A device without ECC statistics: the copies' own checks must do.
TEST(PowerLoss, WithoutEccStatistics) {
    Report("settings commit without ECC statistics", PowerLossLoop(kItemCommit, kNextItemCommit, false));
    Report("raw write without ECC statistics", PowerLossLoop(kRawWrite, kNextRawWrite, false));
}

// A commit cut in the middle of the program of the first copy or of the
// second, then, after the reboot, another commit cut at each of its points:
// what a reader saw after the first reboot must not be lost to the second cut.
TEST(PowerLoss, TwoCommitsCutInARow) {
    Tally total;
    for (int32_t copy : {0, 1}) {
        const CutPoint first{2 * copy + 1, 8, "during the program of copy " + std::to_string(copy + 4)};
        const Tally tally = PowerLossLoop(kOtherItemCommit, kNextRawWrite, true, {{kItemCommit, first}});
        total.tried += tally.tried;
        total.survived += tally.survived;
    }
    Report("two settings commits cut in a row", total);
}

// Block 0 is a single copy and holds the partition table beside the factory
// area; its journal must give the old block for a cut in its erase or
// program. Cuts at every erase and program of a factory commit, and of a
// commit that writes the factory area and the settings together: after the
// reboot the table and every item read as before or as the commit left
// them, the boot's load (as root) writes block 0 back so that its journal
// is gone, and a second reboot reads the same.
namespace {

constexpr const char *kJournal = "/KelmoDir/nvdata/block0.journal";

struct Block0View {
    std::string table;  // the probe's ptable line
    std::map<uint32_t, std::string> items;
    bool operator==(const Block0View &other) const { return table == other.table && items == other.items; }
};

Block0View LookAtBlock0(nvsim::Device &device) {
    std::vector<std::string> commands = {"ptable"};
    for (uint32_t first : {100u, 200u}) {
        const std::vector<std::string> reads = ReadCommands(first, first == 100 ? 163 : 297);
        commands.insert(commands.end(), reads.begin(), reads.end());
    }
    const std::string out = device.call(commands).out;
    Block0View view;
    const size_t at = out.find("= ptable -> ");
    view.table = at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
    view.items = ReadTexts(out);
    return view;
}

Tally Block0CutLoop(const std::map<uint32_t, std::string> &texts) {
    const nvsim::FlashImage image = nvsim::FlashImage::Standard();
    const Operation commit = ItemCommit(texts);
    const std::vector<CutPoint> points = CutPointsOf(image, commit.commands);
    Block0View before;
    {
        nvsim::Device device(PhoneDescription(image));
        before = LookAtBlock0(device);
        EXPECT_EQ(before.items.size(), 63u + 97u);
        EXPECT_EQ(before.table.rfind("= ptable -> 0 ", 0), 0u) << before.table;
    }
    Block0View after = before;
    for (const auto &[index, text] : texts) after.items[index] = Quoted(text);

    Tally tally;
    for (const CutPoint &point : points) {
        SCOPED_TRACE(point.what);
        nvsim::Device device(PhoneDescription(image));
        ++tally.tried;
        RunWithCut(device, commit.commands, point);
        const Block0View first = LookAtBlock0(device);
        // The table as it was; every item old or new, each tier on its own.
        bool sound = first.table == before.table && first.items.size() == before.items.size();
        for (const auto &[index, text] : first.items) {
            sound = sound && (text == before.items[index] || text == after.items[index]);
        }
        EXPECT_TRUE(sound) << first.table << "; " << first.items.size() << " items read";
        EXPECT_FALSE(device.exists(kJournal)) << "the boot's load writes block 0 back";
        device.reboot();
        const Block0View second = LookAtBlock0(device);
        EXPECT_TRUE(second == first) << second.table << "; " << second.items.size() << " items read";
        tally.survived += sound && second == first ? 1 : 0;
    }
    return tally;
}

}  // namespace

TEST(PowerLoss, FactoryCommit) { Report("factory commit", Block0CutLoop({{250, "99"}})); }

TEST(PowerLoss, FactoryAndSettingsCommit) {
    Report("factory and settings commit", Block0CutLoop({{210, "new210"}, {140, "new140"}}));
}
