// SPDX-License-Identifier: MIT
// Power loss during commits and partition writes, on flash that reads as
// the phone's kernel serves it (a torn page reads as success; only the ECC
// statistics tell). The power is cut at every erase and program of an
// operation and in the middle of every program after the page counts that
// matter (power_cut.h); after the reboot every item of the settings range
// and the whole raw region must read either what they held before or what
// the operation gave them, never a mix and never unreadable, and must stay
// so after the next operation and reboot. Each loop ends with a run that
// meets no cut and prints its counts.
#include <cerrno>
#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>

#include "flash_support.h"
#include "power_cut.h"

using namespace flashtest;

namespace {

using powercut::Case;
using powercut::CutPoint;
using powercut::Operation;
using powercut::Snapshot;
using powercut::Tally;

std::string ItemKey(uint32_t index) { return "item " + std::to_string(index); }
constexpr const char *kRawKey = "raw region";

Operation ItemCommit(const std::map<uint32_t, std::string> &texts) {
    Operation operation;
    for (const auto &[index, text] : texts) operation.commands.push_back("write " + std::to_string(index) + " " + text);
    operation.commands.push_back("commit");
    operation.apply = [texts](Snapshot &seen) {
        for (const auto &[index, text] : texts) seen[ItemKey(index)] = Quoted(text);
    };
    return operation;
}

Operation RawWrite(uint32_t offset, const std::vector<uint8_t> &bytes) {
    return {{"rawwrite " + std::to_string(offset) + " " + Hex(bytes)}, [offset, bytes](Snapshot &seen) {
                std::copy(bytes.begin(), bytes.end(), seen.at(kRawKey).begin() + offset);
            }};
}

// The probe's read commands of items first..last-1.
std::vector<std::string> ReadCommands(uint32_t first, uint32_t last) {
    std::vector<std::string> commands;
    for (uint32_t i = first; i < last; ++i) commands.push_back("read " + std::to_string(i));
    return commands;
}

// The texts of the items that read in an output of ReadCommands.
void ReadTexts(const std::string &out, Snapshot &seen) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        unsigned index = 0;
        char text[64] = {};
        if (sscanf(line.c_str(), "= read %u -> 0 %63[^\n]", &index, text) == 2) seen[ItemKey(index)] = text;
    }
}

// What the settings blocks give a reader: the texts of items 100..162 and
// the raw region (each absent when its read failed).
Snapshot LookAtSettings(nvsim::Device &device) {
    std::vector<std::string> commands = ReadCommands(100, 163);
    commands.push_back("rawread 0 114656 /tmp/region");
    const std::string out = device.call(commands).out;
    Snapshot seen;
    ReadTexts(out, seen);
    if (out.find("= rawread 0 114656 /tmp/region -> 0\n") != std::string::npos) {
        seen[kRawKey] = device.readFile("/tmp/region");
    }
    return seen;
}

// The loop of one commit kind: `cut` runs with the power cut at each of its
// cut points, after the `earlier` cuts, each followed by a reboot; what a
// reader sees after each reboot must be what it saw before or what the
// operation gave it. Then `next` runs without a cut and must land on top of
// what was seen. Without eccStats the device answers ECCGETSTATS with
// ENOTTY, and only the checks of the records and the raw checksum tell a
// torn copy.
Tally SettingsLoop(const Operation &cut, const Operation &next, bool eccStats = true,
                   const std::vector<powercut::EarlierCut> &earlier = {}) {
    Case c;
    c.description = PhoneDescription();
    if (!eccStats) c.prepare = [](nvsim::Device &device) { device.flash().eccStatsErrno = ENOTTY; };
    c.look = LookAtSettings;
    c.operation = cut;
    c.next = next;
    c.earlier = earlier;
    {
        // The loop compares with every item and raw byte of this look.
        nvsim::Device device(c.description);
        const Snapshot initial = LookAtSettings(device);
        EXPECT_EQ(initial.size(), 63u + 1u);
        EXPECT_EQ(initial.count(kRawKey) != 0 ? initial.at(kRawKey).size() : 0, size_t{kRawSize});
        if (initial.size() != 64u) return {};
    }
    const Tally tally = powercut::Run(c);
    EXPECT_EQ(tally.tried, 2 * (1 + std::size(powercut::kPageCounts)) + 1)
        << "each operation erases and programs two copies";
    return tally;
}

const Operation kItemCommit = ItemCommit({{140, "new140"}, {150, "new150"}});
const Operation kOtherItemCommit = ItemCommit({{120, "new120"}});
const Operation kNextItemCommit = ItemCommit({{160, "z"}});
const Operation kRawWrite = RawWrite(12345, Pattern(6000, 31));
const Operation kNextRawWrite = RawWrite(100, {0xAB, 0xCD});

}  // namespace

TEST(PowerLoss, SettingsCommit) { powercut::Report("settings commit", SettingsLoop(kItemCommit, kNextItemCommit)); }

TEST(PowerLoss, RawWrite) { powercut::Report("raw write", SettingsLoop(kRawWrite, kNextRawWrite)); }

TEST(PowerLoss, RawWriteThenItemCommit) {
    powercut::Report("raw write, then an item commit", SettingsLoop(kRawWrite, kNextItemCommit));
}

TEST(PowerLoss, ItemCommitThenRawWrite) {
    powercut::Report("settings commit, then a raw write", SettingsLoop(kItemCommit, kNextRawWrite));
}

// A device without ECC statistics: the copies' own checks must do.
TEST(PowerLoss, WithoutEccStatistics) {
    powercut::Report("settings commit without ECC statistics", SettingsLoop(kItemCommit, kNextItemCommit, false));
    powercut::Report("raw write without ECC statistics", SettingsLoop(kRawWrite, kNextRawWrite, false));
}

// A commit cut in the middle of the program of the first copy or of the
// second, then, after the reboot, another commit cut at each of its points:
// what a reader saw after the first reboot must not be lost to the second cut.
TEST(PowerLoss, TwoCommitsCutInARow) {
    Tally total;
    for (int32_t copy : {0, 1}) {
        const CutPoint first = powercut::FlashCut(
            "during the program of partition " + std::to_string(copy + 4) + " block 0 after 8 pages", 2 * copy + 1, 8);
        total.add(SettingsLoop(kOtherItemCommit, kNextRawWrite, true, {{kItemCommit, first}}));
    }
    powercut::Report("two settings commits cut in a row", total);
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

// The partition table (the probe's ptable line) and items 100..162, 200..296.
Snapshot LookAtBlock0(nvsim::Device &device) {
    std::vector<std::string> commands = {"ptable"};
    for (uint32_t first : {100u, 200u}) {
        const std::vector<std::string> reads = ReadCommands(first, first == 100 ? 163 : 297);
        commands.insert(commands.end(), reads.begin(), reads.end());
    }
    const std::string out = device.call(commands).out;
    Snapshot seen;
    const size_t at = out.find("= ptable -> ");
    seen["ptable"] = at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
    ReadTexts(out, seen);
    return seen;
}

// On a block 0 with patterned bytes outside the table and the area, with
// and without the device's ECC statistics (then the journal's judgement
// of block 0 rests on its bytes alone).
Tally Block0CutLoop(const std::map<uint32_t, std::string> &texts, bool eccStats = true) {
    Case c;
    c.description = PhoneDescription(PatternedBlock0Image());
    if (!eccStats) c.prepare = [](nvsim::Device &device) { device.flash().eccStatsErrno = ENOTTY; };
    c.look = LookAtBlock0;
    c.operation = ItemCommit(texts);
    c.landing = powercut::Landing::EachItem;  // the table as it was; each tier on its own
    c.afterReboot = [](nvsim::Device &device) {
        EXPECT_FALSE(device.exists(kJournal)) << "the boot's load writes block 0 back";
    };
    {
        nvsim::Device device(c.description);
        const Snapshot before = LookAtBlock0(device);
        EXPECT_EQ(before.size(), 1u + 63u + 97u);
        EXPECT_EQ(before.at("ptable").rfind("= ptable -> 0 ", 0), 0u) << before.at("ptable");
    }
    return powercut::Run(c);
}

}  // namespace

TEST(PowerLoss, FactoryCommit) { powercut::Report("factory commit", Block0CutLoop({{250, "99"}})); }

TEST(PowerLoss, FactoryCommitWithoutEccStatistics) {
    powercut::Report("factory commit without ECC statistics", Block0CutLoop({{250, "99"}}, false));
}

TEST(PowerLoss, FactoryAndSettingsCommit) {
    powercut::Report("factory and settings commit", Block0CutLoop({{210, "new210"}, {140, "new140"}}));
}

// The image pair is written in place, block by block, with nothing kept of
// the old image: a cut in the write of partition 7 or 8 leaves that
// partition's image torn (the new image's first blocks before the old
// one's last, or a torn block), unless it falls before the first erase or
// after the image's last page. What must hold is that a torn image is
// never taken for a valid one: the read of the partition then fails its
// record or digest check and says so, the other partition of the pair
// reads as before, and the next write of the image gives the new one.
namespace {

constexpr const char *kPairFile = "/KelmoDir/pair.img";
constexpr uint32_t kPairRead = 1048576;  // as the metadata reader reads

uint32_t Word(const std::string &bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= uint32_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
    return value;
}

// How an image of the pair reads: its version and the digest of its record
// and data as the test computes it, or the refusal.
std::string PairReading(const std::string &stream) {
    const uint32_t length = Word(stream, 0) + Word(stream, 4);
    const auto *bytes = reinterpret_cast<const uint8_t *>(stream.data());
    return "valid " + std::string(stream.c_str() + 12) + " " +
           Hex(nvsim::FlashImage::Sha256(bytes, std::min<size_t>(length, stream.size())).data(), 32);
}
constexpr const char *kRefused = "refused";

Snapshot LookAtPair(nvsim::Device &device) {
    Snapshot seen;
    for (uint32_t partition : {7u, 8u}) {
        const std::string p = std::to_string(partition);
        const std::string read = "pread " + p + " " + std::to_string(kPairRead) + " /tmp/pair" + p;
        const std::string out = device.call({read}).out;
        const std::string key = "partition " + p;
        if (out.find("= " + read + " -> 0\n") != std::string::npos) {
            seen[key] = PairReading(device.readFile("/tmp/pair" + p));
        } else if (out.find("Flash_Partition_Read on partition " + p + " returns -1\n= " + read + " -> -1\n") !=
                   std::string::npos) {
            seen[key] = kRefused;
        } else {
            seen[key] = "unexpected: " + out;
        }
    }
    return seen;
}

Tally PairWriteLoop(uint32_t partition) {
    // A new image over three blocks, as the old one of either partition.
    nvsim::ImageDescription image;
    image.version = "app-2.5.0";
    image.data = Pattern(280 * 1024, 23 + partition);
    std::vector<uint8_t> stream = nvsim::FlashImage::MetadataRecord(image, 1);
    stream.insert(stream.end(), image.data.begin(), image.data.end());
    const std::string key = "partition " + std::to_string(partition);
    const Operation write{{"pwrite " + std::to_string(partition) + " " + std::to_string(stream.size()) + " " +
                           kPairFile},
                          [key, reading = PairReading(Bytes(stream))](Snapshot &seen) { seen[key] = reading; }};

    Case c;
    c.description = PhoneDescription();
    c.description.files[kPairFile] = {Bytes(stream), 0644};
    c.look = LookAtPair;
    c.operation = write;
    c.next = write;
    c.torn = {{key, kRefused}};
    {
        nvsim::Device device(c.description);
        const Snapshot before = LookAtPair(device);
        EXPECT_EQ(before.at("partition 7").rfind("valid app-2.4.1 ", 0), 0u) << before.at("partition 7");
        EXPECT_EQ(before.at("partition 8").rfind("valid app-2.3.9 ", 0), 0u) << before.at("partition 8");
    }
    const Tally tally = powercut::Run(c);
    EXPECT_EQ(tally.tried, 3 * (1 + std::size(powercut::kPageCounts)) + 1) << "the image takes three blocks";
    EXPECT_GT(tally.leftTorn, 0) << "a cut in the middle of the write tears the image";
    return tally;
}

}  // namespace

TEST(PowerLoss, PairWriteOfPartition7) { powercut::Report("write of partition 7", PairWriteLoop(7)); }

TEST(PowerLoss, PairWriteOfPartition8) { powercut::Report("write of partition 8", PairWriteLoop(8)); }
