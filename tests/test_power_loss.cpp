// Power loss during commits: the power is cut at every erase and program
// of a settings commit, a raw write and a factory commit, and in the middle
// of every program after the page counts that matter; after each reboot one
// invariant is checked. The loop ends with a run that meets no cut.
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
            for (int32_t pages : kPageCounts) {
                points.push_back({op, pages, "during " + line + " after " + std::to_string(pages) + " pages"});
            }
            ++op;
        }
    }
    points.push_back({op, -1, "after the last request (no cut)"});
    return points;
}

// A phone whose library has loaded, the commands run with the power cut
// at the given point, then rebooted.
std::unique_ptr<nvsim::Device> RunWithCut(const nvsim::FlashImage &image, const std::vector<std::string> &commands,
                                          const CutPoint &cut, bool *metTheCut) {
    auto device = std::make_unique<nvsim::Device>(PhoneDescription(image));
    device->call({kBegin});
    nvsim::FlashControlBlock &control = device->flash();
    nvsim::StoreField(control.cutPages, cut.pages);
    nvsim::StoreField(control.cutAfterOps, cut.afterOps);
    device->call(commands);
    *metTheCut = nvsim::LoadField(control.dead) != 0;
    nvsim::StoreField(control.cutAfterOps, -1);
    device->reboot();
    return device;
}

// Item texts as the probe prints them, by index; absent when the read failed.
std::map<uint32_t, std::string> ReadItems(nvsim::Device &device, uint32_t first, uint32_t last) {
    std::vector<std::string> commands;
    for (uint32_t i = first; i < last; ++i) commands.push_back("read " + std::to_string(i));
    std::map<uint32_t, std::string> texts;
    std::istringstream lines(device.call(commands).out);
    for (std::string line; std::getline(lines, line);) {
        unsigned index = 0;
        char text[64] = {};
        if (sscanf(line.c_str(), "= read %u -> 0 %63[^\n]", &index, text) == 2) texts[index] = text;
    }
    return texts;
}

struct Tally {
    int tried = 0, survived = 0;
};

void Report(const char *kind, const Tally &tally) {
    printf("power loss, %s: %d cut points tried, %d survived\n", kind, tally.tried, tally.survived);
}

}  // namespace

TEST(PowerLoss, SettingsCommit) {
    const nvsim::FlashImage image = nvsim::FlashImage::Standard();
    const std::vector<std::string> commit = {"write 140 new140", "write 150 new150", "commit"};
    const std::vector<CutPoint> points = CutPointsOf(image, commit);
    ASSERT_EQ(points.size(), 2u * (1 + std::size(kPageCounts)) + 1) << "erase and program of two copies";

    std::map<uint32_t, std::string> old;
    {
        nvsim::Device device(PhoneDescription(image));
        old = ReadItems(device, 100, 163);
        ASSERT_EQ(old.size(), 63u);
    }
    Tally tally;
    for (const CutPoint &cut : points) {
        SCOPED_TRACE(cut.what);
        bool met = false;
        std::unique_ptr<nvsim::Device> device = RunWithCut(image, commit, cut, &met);
        EXPECT_EQ(met, cut.afterOps < points.back().afterOps);
        ++tally.tried;

        // Every item reads its old value or, for the two committed, the new one.
        std::map<uint32_t, std::string> now = ReadItems(*device, 100, 163);
        bool sound = now.size() == 63;
        for (const auto &[index, text] : now) {
            const bool changed = index == 140 || index == 150;
            const bool ok = text == old[index] || (changed && text == Quoted("new" + std::to_string(index)));
            EXPECT_TRUE(ok) << index << " reads " << text;
            sound = sound && ok;
        }
        // Both changes land together: they went out in one block.
        EXPECT_EQ(now[140] == old[140], now[150] == old[150]);

        // What a reader saw stays after the next commit of the range.
        ASSERT_EQ(device->call({"writecommit 160 z"}).status, 0);
        device->reboot();
        std::map<uint32_t, std::string> later = ReadItems(*device, 100, 163);
        EXPECT_EQ(later[140], now[140]);
        EXPECT_EQ(later[150], now[150]);
        EXPECT_EQ(later[160], Quoted("z"));
        sound = sound && later[140] == now[140] && later[150] == now[150];
        tally.survived += sound ? 1 : 0;
    }
    Report("settings commit", tally);
}

TEST(PowerLoss, RawWrite) {
    const nvsim::FlashImage image = nvsim::FlashImage::Standard();
    const std::vector<uint8_t> fresh = Pattern(6000, 31);
    const uint32_t offset = 12345;
    const std::vector<std::string> write = {"rawwrite " + std::to_string(offset) + " " + Hex(fresh)};
    const std::vector<CutPoint> points = CutPointsOf(image, write);

    std::map<uint32_t, std::string> items;
    std::vector<uint8_t> old;
    {
        nvsim::Device device(PhoneDescription(image));
        items = ReadItems(device, 100, 163);
        old = RawRegion(device.flashContent(), 4);
    }
    std::vector<uint8_t> updated = old;
    std::copy(fresh.begin(), fresh.end(), updated.begin() + offset);

    Tally tally;
    for (const CutPoint &cut : points) {
        SCOPED_TRACE(cut.what);
        bool met = false;
        std::unique_ptr<nvsim::Device> device = RunWithCut(image, write, cut, &met);
        ++tally.tried;
        const std::string out = device->call({"rawread 0 114656 /tmp/region"}).out;
        const bool read = out.find("= rawread 0 114656 /tmp/region -> 0") != std::string::npos;
        EXPECT_TRUE(read) << out;
        const std::vector<uint8_t> region = read ? Bytes(device->readFile("/tmp/region")) : std::vector<uint8_t>();
        // The whole region is the old one or the new one, never a mix.
        const bool whole = region == old || region == updated;
        EXPECT_TRUE(whole);
        const bool recordsIntact = ReadItems(*device, 100, 163) == items;
        EXPECT_TRUE(recordsIntact);
        tally.survived += read && whole && recordsIntact ? 1 : 0;
    }
    Report("raw write", tally);
}

// The factory block is a single copy and also holds the partition table:
// a cut between its erase and the end of its program loses it. This test
// states that outcome as it is.
TEST(PowerLoss, FactoryCommitLosesTheAreaWhenCutBetweenEraseAndProgram) {
    const nvsim::FlashImage image = nvsim::FlashImage::Standard();
    const std::vector<std::string> commit = {"writecommit 250 99"};
    const std::vector<CutPoint> points = CutPointsOf(image, commit);

    std::map<uint32_t, std::string> old;
    {
        nvsim::Device device(PhoneDescription(image));
        old = ReadItems(device, 200, 297);
        ASSERT_EQ(old.size(), 97u);
    }
    Tally tally;
    for (const CutPoint &cut : points) {
        SCOPED_TRACE(cut.what);
        bool met = false;
        std::unique_ptr<nvsim::Device> device = RunWithCut(image, commit, cut, &met);
        ++tally.tried;
        std::map<uint32_t, std::string> now = ReadItems(*device, 200, 297);
        bool sound = now.size() == 97;
        for (const auto &[index, text] : now) {
            sound = sound && (text == old[index] || (index == 250 && text == Quoted("99")));
        }
        if (met) {
            // Only the items imported from the boot environment still read.
            for (const auto &[index, text] : now) {
                EXPECT_TRUE(index == 201 || index == 202 || index == 207 || index == 208 || index == 209)
                    << "a cut in the single copy's erase or program loses the whole area; " << index << " reads";
            }
        } else {
            EXPECT_TRUE(sound);
            EXPECT_EQ(now[250], Quoted("99"));
        }
        tally.survived += sound ? 1 : 0;
    }
    Report("factory commit", tally);
    EXPECT_EQ(tally.survived, 1) << "only the run without a cut keeps the area";
}
