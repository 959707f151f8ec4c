// SPDX-License-Identifier: MIT
// Binary values over runs of items: the hexadecimal text, its chunks over
// base..base+10 and base+22.., the commit after writing, the chunk count of
// the reader, unreadable and uncommitted chunks, and the decoding of texts
// that do not cover the whole value.
#include <cctype>
#include <cerrno>
#include <iostream>

#include "support.h"

using namespace nvtest;

namespace {

constexpr uint32_t kBase = 115;  // the first root file system's run

std::string WriteBuffer(uint32_t base, const std::vector<uint8_t> &value) {
    return "wbuf " + std::to_string(base) + " " + Hex(value);
}

std::string ReadBuffer(uint32_t base, size_t length) {
    return "rbuf " + std::to_string(base) + " " + std::to_string(length);
}

std::string Read(uint32_t item) { return "read " + std::to_string(item); }

// The value as the item texts hold it.
std::string UpperHex(const std::vector<uint8_t> &bytes) {
    std::string text = Hex(bytes);
    for (char &c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

// The item a chunk goes to: the run jumps by eleven after chunk 10.
uint32_t ChunkItem(uint32_t base, size_t chunk) {
    return static_cast<uint32_t>(chunk < 11 ? base + chunk : base + chunk + 11);
}

// The texts of items first..last as the probe prints them.
std::vector<std::string> ItemLines(nvsim::Device &device, uint32_t first, uint32_t last) {
    std::vector<std::string> commands;
    for (uint32_t item = first; item <= last; ++item) commands.push_back(Read(item));
    return Lines(Calls(device, commands));
}

// Only the last lines matter where the flash layer reports its failures.
bool EndsWith(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Erases of the three settings blocks fail, so every commit of them does.
void BreakSettingsCommit(nvsim::Device &device) {
    for (uint32_t partition = 4; partition <= 6; ++partition)
        device.flash().faults[nvsim::FlashImage::DefaultLayout()[partition].offset / nvsim::kBlockSize].eraseErrno = EIO;
}

}  // namespace

TEST(BufferRoundTrip, EachLengthIsStoredInItsChunksAndReadBack) {
    for (size_t length : {1u, 3u, 13u, 14u, 27u, 28u, 148u, 149u, 150u, 280u}) {
        SCOPED_TRACE(length);
        nvsim::Device device(PhoneDescription());
        const std::vector<std::string> before = ItemLines(device, kBase, kBase + 31);
        const std::vector<uint8_t> value = Pattern(length, static_cast<uint32_t>(length));
        ASSERT_EQ(Calls(device, {WriteBuffer(kBase, value)}), Result(WriteBuffer(kBase, value), 0));

        // Every chunk is committed in its item; every other item is as before.
        std::vector<std::string> expected = before;
        const std::string text = UpperHex(value);
        for (size_t chunk = 0; chunk * 27 < text.size(); ++chunk) {
            const uint32_t item = ChunkItem(kBase, chunk);
            expected[item - kBase] = Result(Read(item), 0, Quoted(text.substr(chunk * 27, 27)));
        }
        EXPECT_EQ(ItemLines(device, kBase, kBase + 31), expected);

        device.reboot();
        EXPECT_EQ(Calls(device, {ReadBuffer(kBase, length)}), Result(ReadBuffer(kBase, length), 0, Hex(value)));
    }
}

TEST(BufferRoundTrip, ThreeBytesTakeTheBaseItemAlone) {
    nvsim::Device device(PhoneDescription());
    const std::vector<std::string> before = ItemLines(device, kBase + 1, kBase + 1);
    EXPECT_EQ(Calls(device, {"wbuf 115 00ff1a", "read 115", "rbuf 115 3"}),
              Result("wbuf 115 00ff1a", 0) + Result("read 115", 0, "\"00FF1A\"") + Result("rbuf 115 3", 0, "00ff1a"));
    EXPECT_EQ(ItemLines(device, kBase + 1, kBase + 1), before);
}

TEST(BufferRoundTrip, RecordsElevenApartInterleave) {
    nvsim::Device device(PhoneDescription());
    const std::vector<uint8_t> first = Pattern(280, 1), second = Pattern(280, 2);
    Calls(device, {WriteBuffer(115, first), WriteBuffer(126, second)});
    EXPECT_EQ(Calls(device, {ReadBuffer(115, 280), ReadBuffer(126, 280)}),
              Result(ReadBuffer(115, 280), 0, Hex(first)) + Result(ReadBuffer(126, 280), 0, Hex(second)));
}

TEST(BufferWrite, LengthZeroTouchesNoItemButCommits) {
    nvsim::Device device(PhoneDescription());
    const std::vector<std::string> before = ItemLines(device, kBase, kBase + 1);
    EXPECT_EQ(Calls(device, {"write 100 1", "wbuf 115 ", "read 100"}),
              Result("write 100 1", 0) + Result("wbuf 115 ", 0) + Result("read 100", 0, "\"1\""));
    EXPECT_EQ(ItemLines(device, kBase, kBase + 1), before);
}

TEST(BufferWrite, FailedCommitGivesMinusTwoAndLeavesTheChunksWritten) {
    nvsim::Device device(PhoneDescription());
    BreakSettingsCommit(device);
    // With nothing dirty the commit has nothing to write and succeeds.
    EXPECT_EQ(Calls(device, {"wbuf 115 "}), Result("wbuf 115 ", 0));
    std::string out = Calls(device, {"write 100 1", "wbuf 115 "});
    EXPECT_TRUE(EndsWith(out, Result("wbuf 115 ", -2))) << out;
    out = Calls(device, {"wbuf 115 0102", "read 115"});
    EXPECT_TRUE(EndsWith(out, Result("wbuf 115 0102", -2) + Result("read 115", 1, "\"0102\""))) << out;
}

TEST(BufferWrite, NonRootWriterIsRefusedAtTheFirstChunkAndDoesNotCommit) {
    nvsim::Device device(PhoneDescription());
    const std::vector<std::string> before = ItemLines(device, kBase, kBase + 1);
    Calls(device, {"write 100 1"});
    nvsim::RunOptions user;
    user.uid = device.unprivilegedUid();
    user.gid = device.craftGid();
    EXPECT_EQ(Calls(device, {"wbuf 115 0102"}, user),
              Log("WriteCache", "cache", "Not root, cannot write\n") + Result("wbuf 115 0102", -1));
    EXPECT_EQ(Calls(device, {"read 100"}), Result("read 100", 1, "\"1\""));
    EXPECT_EQ(ItemLines(device, kBase, kBase + 1), before);
}

TEST(BufferWrite, FailedChunkLeavesEarlierChunksUncommitted) {
    nvsim::Device device(PhoneDescription());
    // 300 characters: chunks 0..6 go to items 290..296, chunk 7 to 297.
    const std::vector<uint8_t> value = Pattern(150, 3);
    const std::string text = UpperHex(value);
    EXPECT_EQ(Calls(device, {WriteBuffer(290, value), "read 290", "read 296"}),
              Log("WriteCache", "cache", "Index 297 is out of range\n") + Result(WriteBuffer(290, value), -1) +
                  Result("read 290", 1, Quoted(text.substr(0, 27))) +
                  Result("read 296", 1, Quoted(text.substr(6 * 27, 27))));
}

// Text sizes that would not fit in 32 bits are refused before any item is
// touched or committed.
TEST(BufferWrite, LengthsWhoseTextCannotBeSizedAreRefused) {
    for (const char *length : {"2147483648", "2147483649", "4294967295"}) {
        SCOPED_TRACE(length);
        nvsim::Device device(PhoneDescription());
        const std::vector<std::string> before = ItemLines(device, kBase, kBase + 1);
        const std::string command = std::string("wbuf-len 115 ") + length;
        EXPECT_EQ(Calls(device, {"write 100 1", command, "read 100"}),
                  Result("write 100 1", 0) + Result(command, -1) + Result("read 100", 1, "\"1\""));
        EXPECT_EQ(ItemLines(device, kBase, kBase + 1), before);
    }
}

TEST(BufferRead, LengthZeroStillReadsTheBaseItem) {
    nvsim::Device device(PhoneDescription());
    EXPECT_EQ(Calls(device, {"rbuf 115 0", "write 115 AB", "rbuf 115 0"}),
              Result("rbuf 115 0", 0, "") + Result("write 115 AB", 0) + Result("rbuf 115 0", -1, ""));
}

TEST(BufferRead, LengthFourReadsOnlyTheBaseItem) {
    nvsim::Device device(PhoneDescription());
    // Item 116 uncommitted would fail the read if it were read.
    EXPECT_EQ(Calls(device, {"writecommit 115 0102030405060708", "write 116 00", "rbuf 115 4"}),
              Result("writecommit 115 0102030405060708", 0) + Result("write 116 00", 0) +
                  Result("rbuf 115 4", 0, "01020304"));
}

TEST(BufferRead, TwentySevenBytesReadAThirdItem) {
    nvsim::Device device(PhoneDescription());
    const std::vector<uint8_t> value = Pattern(27, 4);
    const std::string text = UpperHex(value);
    EXPECT_EQ(Calls(device, {WriteBuffer(kBase, value), "read 115", "read 116", ReadBuffer(kBase, 27)}),
              Result(WriteBuffer(kBase, value), 0) + Result("read 115", 0, Quoted(text.substr(0, 27))) +
                  Result("read 116", 0, Quoted(text.substr(27))) + Result(ReadBuffer(kBase, 27), 0, Hex(value)));
    // The two chunks were joined before item 117 failed: the bytes are all there.
    EXPECT_EQ(Calls(device, {"write 117 00", ReadBuffer(kBase, 27)}),
              Result("write 117 00", 0) + Result(ReadBuffer(kBase, 27), -1, Hex(value)));
}

TEST(BufferRead, DamagedBaseItemFails) {
    nvsim::Device device(PhoneDescription());
    // Item 50 lives only in the region and was never filled.
    const uint8_t zeros[28] = {};
    char checksum[16];
    snprintf(checksum, sizeof checksum, "0x%08x", nvtest::Checksum(zeros, sizeof zeros));
    EXPECT_EQ(Calls(device, {"rbuf 50 4"}),
              Log("RetrieveItem", "item", std::string("Checksum mismatch, expected=0x00000000, calculated=") + checksum + "\n") +
                  Log("ReadCache", "cache", "Failed to read item 50 from cache\n") + Result("rbuf 50 4", -1, "00000000"));
}

// An uncommitted chunk counts as unreadable: in the first run the read
// fails, in the second it ends the reading quietly. Bytes after the last
// chunk read are 0.
TEST(BufferRead, UncommittedChunkEndsTheReading) {
    struct Case {
        uint32_t item;
        int result;
        size_t charsRead;  // characters joined before the failing chunk
    };
    for (const Case &c : {Case{115, -1, 0}, Case{120, -1, 5 * 27}, Case{125, -1, 10 * 27}, Case{137, 0, 11 * 27},
                          Case{140, 0, 14 * 27}, Case{146, 0, 20 * 27}}) {
        SCOPED_TRACE(c.item);
        nvsim::Device device(PhoneDescription());
        std::vector<uint8_t> value = Pattern(280, 5);
        Calls(device, {WriteBuffer(kBase, value)});
        std::vector<uint8_t> expected(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(c.charsRead / 2));
        expected.resize(280, 0);
        const std::string write = "write " + std::to_string(c.item) + " 00";
        EXPECT_EQ(Calls(device, {write, ReadBuffer(kBase, 280)}),
                  Result(write, 0) + Result(ReadBuffer(kBase, 280), c.result, Hex(expected)));
    }
}

// The chunks are joined as stored: a short chunk shifts what follows, and a
// byte whose two characters are not both in the text is 0. Any character
// decodes by the same arithmetic.
TEST(BufferRead, DecodingOfStoredTexts) {
    struct Case {
        const char *item115;
        const char *item116;
        uint32_t length;
        const char *bytes;
    };
    for (const Case &c : {Case{"ABC", "", 4, "ab000000"}, Case{"", "", 4, "00000000"},
                          Case{"0102", "0304", 14, "0102030400000000000000000000"}, Case{"0a", "", 1, "2a"},
                          Case{"a0", "", 1, "a0"}, Case{"GG", "", 1, "10"}, Case{"ff", "", 1, "1f"},
                          Case{"!!", "", 1, "01"}, Case{"7F80", "", 2, "7f80"}}) {
        SCOPED_TRACE(c.item115);
        nvsim::Device device(PhoneDescription());
        const std::string read = ReadBuffer(kBase, c.length);
        const std::string first = std::string("writecommit 115 ") + c.item115;
        const std::string second = std::string("writecommit 116 ") + c.item116;
        EXPECT_EQ(Calls(device, {first, second, read}),
                  Result(first, 0) + Result(second, 0) + Result(read, 0, c.bytes));
    }
}

// Two processes write two values over the same run again and again while a
// third reads it: every read gives one value or the other, whole, never a
// mix of their chunks; a read that finds the value's chunks uncommitted (a
// commit under way, which it does not wait for) fails.
TEST(BufferConcurrency, ValuesAreReadAndStoredWhole) {
    nvsim::Device device(PhoneDescription());
    device.call({"echo load"});
    const std::vector<uint8_t> first = Pattern(280, 11), second = Pattern(280, 12);
    std::vector<nvsim::Process> writers;
    // Each writer alternates, so that every write changes the chunks.
    for (int writer = 0; writer < 2; ++writer) {
        std::vector<std::string> commands = {"echo writing"};
        for (int round = 0; round < 100; ++round) {
            commands.push_back(WriteBuffer(kBase, (round + writer) % 2 == 0 ? first : second));
        }
        writers.push_back(device.startCall(commands));
        ASSERT_TRUE(device.waitForOutput(writers.back(), "= echo writing -> 0\n"));
    }
    nvsim::Process reader = device.startCall(std::vector<std::string>(1000, ReadBuffer(kBase, 280)));
    nvsim::RunResult read = device.wait(reader);
    for (nvsim::Process &writer : writers) {
        nvsim::RunResult written = device.wait(writer);
        EXPECT_EQ(written.out.find("-> -"), std::string::npos) << written.out;
    }

    const std::string prefix = "= " + ReadBuffer(kBase, 280) + " -> ";
    EXPECT_EQ(read.status, 0) << read.err;
    int reads = 0, whole = 0, uncommitted = 0;
    for (const std::string &line : Lines(read.out)) {
        ++reads;
        if (line == prefix + "0 " + Hex(first) + "\n" || line == prefix + "0 " + Hex(second) + "\n") {
            ++whole;
        } else if (line.compare(0, prefix.size() + 3, prefix + "-1 ") == 0) {
            ++uncommitted;
        } else if (reads - whole - uncommitted <= 3) {
            ADD_FAILURE() << "read " << reads << ": " << line;  // the first few
        }
    }
    std::cout << "concurrent buffer reads: " << reads << ", whole: " << whole << ", uncommitted: " << uncommitted
              << "\n";
    EXPECT_EQ(reads, 1000);
    // Under qemu-user the commits fill the time: every read may find the
    // chunks uncommitted.
    EXPECT_EQ(whole + uncommitted, reads);

    device.reboot();
    const std::string after = Calls(device, {ReadBuffer(kBase, 280)});
    EXPECT_TRUE(after == Result(ReadBuffer(kBase, 280), 0, Hex(first)) ||
                after == Result(ReadBuffer(kBase, 280), 0, Hex(second)))
        << after;
}
