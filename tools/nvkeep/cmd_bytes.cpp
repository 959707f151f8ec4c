// SPDX-License-Identifier: MIT
// raw read / raw write: byte ranges of the raw settings region.
// buffer read / buffer write: binary values kept as hex text over runs of items.
#include <unistd.h>

#include <cstdio>

#include "commands.h"
#include "format.h"
#include "items.h"
#include "nvkeep.h"
#include "parse.h"

namespace nvkeep_tool {

namespace {

namespace format = nvkeep::format;

// The library stores a value as chunks of hex text, one item each, over a
// run of items with a jump (format::ValueChunkItem). Counted in 64 bits, so
// that the last item of a long value does not wrap.
uint64_t ItemOfChunk(uint64_t base, uint64_t chunk) {
    return base + chunk + (chunk >= format::kValueFirstRunChunks ? format::kValueFirstRunChunks : 0);
}

// Whether every item that a value of `length` bytes at base touches exists.
// The reader looks at one chunk more than the writer when 2 × length is a
// multiple of 27.
bool RunFits(uint32_t base, uint32_t length, bool forReading, std::string *problem) {
    uint64_t characters = 2ull * length;
    constexpr uint64_t kChunk = format::kItemTextMax;
    uint64_t chunks = forReading ? characters / kChunk + 1 : (characters + kChunk - 1) / kChunk;
    if (base >= NVKEEP_ITEM_COUNT) {
        *problem = "base item " + std::to_string(base) + " is out of range (0.." + std::to_string(NVKEEP_ITEM_COUNT - 1) + ")";
        return false;
    }
    if (chunks == 0) return true;
    uint64_t last = ItemOfChunk(base, chunks - 1);
    if (last < NVKEEP_ITEM_COUNT) return true;
    *problem = "a value of " + std::to_string(length) + " bytes from item " + std::to_string(base) +
               " would reach item " + std::to_string(last) + ", beyond the last item " + std::to_string(NVKEEP_ITEM_COUNT - 1);
    return false;
}

// The byte range [offset, offset + length) must lie in the raw region; the
// sum is checked without wrapping.
bool RangeFits(uint32_t offset, uint32_t length) {
    return offset <= NVKEEP_RAW_REGION_SIZE && length <= NVKEEP_RAW_REGION_SIZE - offset;
}

// Reads standard input up to limit bytes; *tooLong when there was more.
std::string ReadStdin(size_t limit, bool *tooLong) {
    std::string data;
    char chunk[65536];
    *tooLong = false;
    for (;;) {
        ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) break;
        data.append(chunk, static_cast<size_t>(got));
        if (data.size() > limit) {
            *tooLong = true;
            break;
        }
    }
    return data;
}

const char kRawReadFailed[] = "no settings block copy holds an intact raw region";

}  // namespace

int CmdRawRead(Context &ctx) {
    if (ctx.args.size() != 2) return ctx.badInput("raw read takes an offset and a length");
    std::optional<uint32_t> offset = ParseNumber(ctx.args[0]);
    std::optional<uint32_t> length = ParseNumber(ctx.args[1]);
    if (!offset) return ctx.badInput("offset \"" + ctx.args[0] + "\" is not a number");
    if (!length) return ctx.badInput("length \"" + ctx.args[1] + "\" is not a number");
    if (!RangeFits(*offset, *length))
        return ctx.badInput("offset " + ctx.args[0] + " and length " + ctx.args[1] + " reach beyond the raw region (" +
                            std::to_string(NVKEEP_RAW_REGION_SIZE) + " bytes)");

    std::vector<uint8_t> bytes(*length + 1u);  // never empty: the call refuses a null buffer
    int result = ctx.library.run([&] { return NvKeep_Raw_Read(*offset, *length, bytes.data()); });
    if (result != 0) {
        ctx.callFailed("reading the raw region", result, result == NVKEEP_ERROR ? kRawReadFailed : "");
        return ctx.finish(false);
    }
    std::string hex = ToHex(bytes.data(), *length);
    if (ctx.options.json)
        return ctx.printJson(json::Object().add("offset", json::Num(*offset)).add("length", json::Num(*length)).add("hex", json::Str(hex)), true);
    if (ctx.options.hex)
        std::printf("%s\n", hex.c_str());
    else
        std::fwrite(bytes.data(), 1, *length, stdout);
    return kExitOk;
}

int CmdRawWrite(Context &ctx) {
    if (ctx.args.size() != 1) return ctx.badInput("raw write takes an offset (the bytes come from standard input)");
    std::optional<uint32_t> offset = ParseNumber(ctx.args[0]);
    if (!offset) return ctx.badInput("offset \"" + ctx.args[0] + "\" is not a number");
    if (*offset > NVKEEP_RAW_REGION_SIZE)
        return ctx.badInput("offset " + ctx.args[0] + " is beyond the raw region (" + std::to_string(NVKEEP_RAW_REGION_SIZE) + " bytes)");
    size_t room = NVKEEP_RAW_REGION_SIZE - *offset;

    bool tooLong = false;
    // Hex text may carry blanks and line ends between its bytes.
    std::string input = ReadStdin(ctx.options.hex ? 4 * room + 4096 : room, &tooLong);
    std::vector<uint8_t> bytes;
    if (ctx.options.hex) {
        std::optional<std::vector<uint8_t>> parsed = ParseHex(input, true);
        if (!tooLong && !parsed) return ctx.badInput("standard input is not hex (pairs of 0-9, a-f); nothing was written");
        if (parsed) bytes = std::move(*parsed);
    } else {
        bytes.assign(input.begin(), input.end());
    }
    if (tooLong || bytes.size() > room)
        return ctx.badInput("the input does not fit the raw region from offset " + ctx.args[0] + " (room for " +
                            std::to_string(room) + " bytes); nothing was written");

    bytes.push_back(0);  // never empty: the call refuses a null buffer
    uint32_t size = static_cast<uint32_t>(bytes.size() - 1);
    int result = ctx.library.run([&] { return NvKeep_Raw_Write_Commit(*offset, size, bytes.data()); });
    if (result != 0) ctx.callFailed("writing the raw region", result, result == NVKEEP_ERROR ? "no settings block copy could be written" : "");
    if (ctx.options.json)
        return ctx.printJson(json::Object().add("offset", json::Num(*offset)).add("length", json::Num(size)), result == 0);
    return result == 0 ? kExitOk : kExitFailed;
}

int CmdBufferRead(Context &ctx) {
    if (ctx.args.size() != 2) return ctx.badInput("buffer read takes a base item and a length");
    std::optional<uint32_t> base = ParseNumber(ctx.args[0]);
    std::optional<uint32_t> length = ParseNumber(ctx.args[1]);
    if (!base) return ctx.badInput("base \"" + ctx.args[0] + "\" is not an item index");
    if (!length) return ctx.badInput("length \"" + ctx.args[1] + "\" is not a number");
    std::string problem;
    if (!RunFits(*base, *length, true, &problem)) return ctx.badInput(problem);

    std::vector<uint8_t> bytes(*length + 1u);
    int result = ctx.library.run([&] { return NvKeep_Read_Buffer(bytes.data(), *length, *base); });
    if (result != 0) {
        ctx.callFailed("reading the value at item " + ctx.args[0], result,
                       "one of its first eleven items is unreadable or not committed");
        return ctx.finish(false);
    }
    std::string hex = ToHex(bytes.data(), *length);
    if (ctx.options.json)
        return ctx.printJson(json::Object().add("base", json::Num(*base)).add("length", json::Num(*length)).add("hex", json::Str(hex)), true);
    std::printf("%s\n", hex.c_str());
    return kExitOk;
}

int CmdBufferWrite(Context &ctx) {
    if (ctx.args.size() != 2) return ctx.badInput("buffer write takes a base item and the value in hex");
    std::optional<uint32_t> base = ParseNumber(ctx.args[0]);
    if (!base) return ctx.badInput("base \"" + ctx.args[0] + "\" is not an item index");
    std::optional<std::vector<uint8_t>> bytes = ParseHex(ctx.args[1]);
    if (!bytes) return ctx.badInput("value is not hex (pairs of 0-9, a-f); nothing was changed");
    if (bytes->size() > UINT32_MAX / 2) return ctx.badInput("value too long");
    uint32_t length = static_cast<uint32_t>(bytes->size());
    std::string problem;
    if (!RunFits(*base, length, false, &problem)) return ctx.badInput(problem + "; nothing was changed");
    if (!IsRoot()) return ctx.refuse("not root: writing items needs the effective user root");

    bytes->push_back(0);  // never empty: the call refuses a null pointer
    int result = ctx.library.run([&] { return NvKeep_Write_Buffer(bytes->data(), length, *base); });
    if (result == NVKEEP_BUFFER_NOT_COMMITTED)
        CommitFailed(ctx, "committing the value at item " + ctx.args[0], result);
    else if (result != 0)
        ctx.callFailed("writing the value at item " + ctx.args[0], result);
    return ctx.finish(result == 0);
}

}  // namespace nvkeep_tool
