// SPDX-License-Identifier: MIT
// partitions: the partition table, and whether each partition's content
// passes the library's own checks when read with Flash_Partition_Read.
// partition read / partition write: a partition's content to a file and an
// image file to a partition, as nanddump and nandwrite, through the library.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "image_check.h"
#include "nvkeep.h"
#include "parse.h"

namespace nvkeep_tool {

namespace {


// What a partition holds, as the listing names it.
std::string Content(uint32_t partition) {
    const format::PartitionRole role = format::RoleOf(partition);
    const std::string place = std::to_string(partition - format::FirstPartitionOf(role));
    const std::string first = std::to_string(partition - format::FirstPartitionOf(role) + 1);
    switch (role) {
    case format::PartitionRole::kFactory: return "factory area";
    case format::PartitionRole::kImageCopy: return "image copy " + first;
    case format::PartitionRole::kSettingsCopy: return "settings copy " + first;
    case format::PartitionRole::kPairImage: return "pair image " + place;
    case format::PartitionRole::kPairEnd: return "end of pair images";
    case format::PartitionRole::kNone: break;
    }
    return "";
}

// The bytes a partition can hold: one block for 0..6, the run of blocks up
// to the next entry for the pair images (less any bad blocks).
uint32_t PartitionRoom(const PartitionEntry *table, uint32_t partition) {
    if (format::IsSingleBlock(partition)) return format::kEraseBlockSize;
    uint32_t start = table[partition].offset, end = table[partition + 1].offset;
    return end > start ? end - start : 0;
}

// Gives the length with which CmdPartitions checks a partition: the partition's room, capped at
// kPairReadSize. A room of 0, from table entries out of order, falls back to kPairReadSize, so the
// length is not 0.
uint32_t ReadLength(const PartitionEntry *table, uint32_t partition) {
    uint32_t room = PartitionRoom(table, partition);
    // The metadata reader takes this much of a pair image; an image that
    // verifies within it is one whose version can be asked for.
    return room != 0 && room < format::kPairReadSize ? room : format::kPairReadSize;
}

// Writes bytes to path, or to standard output for "-". True means that all bytes were accepted and
// that the flush or close succeeded too, since buffered output may fail only at that point.
bool WriteFile(const std::string &path, const uint8_t *bytes, size_t length) {
    // Opening with "wb" empties an existing file, so the caller comes here only once it holds
    // content that passed the library's check.
    FILE *file = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
    if (!file) return false;
    bool ok = std::fwrite(bytes, 1, length, file) == length;
    if (file == stdout) return std::fflush(stdout) == 0 && ok;
    // fclose stands before ok in the condition so that the file is closed even after a short
    // write; the other order would skip the call and leak the handle.
    return std::fclose(file) == 0 && ok;
}

// Partition number and file of "partition read|write N FILE"; false after
// reporting bad input.
bool PartitionArguments(Context &ctx, uint32_t *partition, int *status) {
    // *status is set only when false is returned, and *partition only when true is returned.
    if (ctx.args.size() != 2) {
        *status = ctx.badInput("takes a partition number and a file");
        return false;
    }
    std::optional<uint32_t> number = ParseNumber(ctx.args[0]);
    // A text that is no number and a number out of range share one message. The test for a missing
    // number has to come first, as *number needs a value.
    if (!number || *number >= format::kAccessedPartitions) {
        *status = ctx.badInput("partition \"" + ctx.args[0] + "\" is not one of 0..8 (9 only marks the end of 8)");
        return false;
    }
    *partition = *number;
    return true;
}

}  // namespace

int CmdPartitionRead(Context &ctx) {
    uint32_t partition = 0;
    int status = kExitOk;
    if (!PartitionArguments(ctx, &partition, &status)) return status;
    const std::string &path = ctx.args[1];
    PartitionEntry table[NVKEEP_PARTITION_COUNT] = {};
    if (ctx.library.run([&] { return kelmo_get_partition_table(table); }) != 0) {
        ctx.callFailed("reading the partition table", -1, "the flash cannot be read");
        return ctx.finish(false);
    }
    uint64_t length = format::kEraseBlockSize;
    std::vector<uint8_t> buffer(format::kEraseBlockSize);
    if (format::RoleOf(partition) == format::PartitionRole::kPairImage) {
        // The first block tells how long the image is. Its read fails for
        // every image longer than the block, so its text is held back.
        int probe = ctx.library.runHeld([&] { return Flash_Partition_Read(partition, buffer.data(), format::kEraseBlockSize); });
        length = PairImageExtent(buffer.data(), buffer.size());
        if (length == 0) {
            ctx.library.passOnHeld();
            ctx.callFailed("reading partition " + std::to_string(partition), probe,
                           "it holds no image: its first bytes are no metadata record");
            ctx.error(path + " was not written");
            return ctx.finish(false);
        }
        if (length > PartitionRoom(table, partition)) {
            ctx.error("partition " + std::to_string(partition) + ": the image's record claims " + std::to_string(length) +
                      " bytes, more than the partition holds");
            return ctx.finish(false);
        }
    }
    // At most the partition's size, which fits 32 bits.
    uint32_t length32 = static_cast<uint32_t>(length);
    buffer.assign(length32, 0);
    int result = ctx.library.run([&] { return Flash_Partition_Read(partition, buffer.data(), length32); });
    if (result != 0) {
        ctx.callFailed("reading partition " + std::to_string(partition), result,
                       format::RoleOf(partition) == format::PartitionRole::kFactory        ? "the block cannot be read"
                       : format::RoleOf(partition) == format::PartitionRole::kSettingsCopy ? "its item records are damaged"
                                                                           : "the image does not verify against its metadata record");
        ctx.error(path + " was not written");
        return ctx.finish(false);
    }
    if (!WriteFile(path, buffer.data(), length32)) {
        ctx.error("cannot write " + path + ": " + std::strerror(errno));
        return ctx.finish(false);
    }
    if (ctx.options.json)
        return ctx.printJson(json::Object().add("partition", json::Num(partition)).add("bytes", json::Num(length32)), true);
    return kExitOk;
}

int CmdPartitionWrite(Context &ctx) {
    uint32_t partition = 0;
    int status = kExitOk;
    if (!PartitionArguments(ctx, &partition, &status)) return status;
    const format::PartitionRole role = format::RoleOf(partition);
    if (role == format::PartitionRole::kFactory || role == format::PartitionRole::kSettingsCopy)
        return ctx.badInput(role == format::PartitionRole::kFactory ? "partition 0 holds the partition table and the factory area; it is not written with an image"
                                           : "partitions 4..6 hold the settings; change them with set and raw write");
    const std::string &path = ctx.args[1];
    PartitionEntry table[NVKEEP_PARTITION_COUNT] = {};
    if (ctx.library.run([&] { return kelmo_get_partition_table(table); }) != 0) {
        ctx.callFailed("reading the partition table", -1, "the flash cannot be read");
        return ctx.finish(false);
    }
    uint32_t room = PartitionRoom(table, partition);
    std::vector<uint8_t> image;
    if (!ReadFile(path, &image, room)) return ctx.badInput("cannot read " + path + ": " + std::strerror(errno));
    if (image.size() > room)
        return ctx.badInput(path + " does not fit partition " + std::to_string(partition) + " (" + std::to_string(room) +
                            " bytes); nothing was written");
    std::string problem = CheckImage(image, role);
    if (!problem.empty()) return ctx.badInput(path + " is not an image for partition " + std::to_string(partition) + ": " + problem + "; nothing was written");

    uint32_t length = static_cast<uint32_t>(image.size());
    std::vector<uint8_t> blocks(((image.size() + format::kEraseBlockSize - 1) / format::kEraseBlockSize) * format::kEraseBlockSize, 0xff);
    std::memcpy(blocks.data(), image.data(), image.size());
    int result = ctx.library.run([&] { return Flash_Partition_Write(partition, blocks.data(), length); });
    if (result != 0) {
        ctx.callFailed("writing partition " + std::to_string(partition), result,
                       role == format::PartitionRole::kPairImage ? "the partition ran out of good blocks" : "the block is bad or could not be erased or written");
        return ctx.finish(false);
    }
    std::vector<uint8_t> back(blocks.size());
    result = ctx.library.run([&] { return Flash_Partition_Read(partition, back.data(), role == format::PartitionRole::kPairImage ? length : format::kEraseBlockSize); });
    if (result != 0) ctx.callFailed("verifying partition " + std::to_string(partition) + " after writing", result, "it reads back different");
    if (ctx.options.json)
        return ctx.printJson(json::Object().add("partition", json::Num(partition)).add("bytes", json::Num(length)).add("verified", json::Bool(result == 0)), result == 0);
    return result == 0 ? kExitOk : kExitFailed;
}

int CmdPartitions(Context &ctx) {
    if (!ctx.args.empty()) return ctx.badInput("partitions takes no arguments");
    PartitionEntry table[NVKEEP_PARTITION_COUNT] = {};
    int result = ctx.library.run([&] { return kelmo_get_partition_table(table); });
    if (result != 0) {
        ctx.callFailed("reading the partition table", result, "the flash cannot be read");
        return ctx.finish(false);
    }

    if (!ctx.options.json) std::printf("  #  offset      size       blocks  content             verifies\n");
    json::Array partitions;
    for (uint32_t p = 0; p < NVKEEP_PARTITION_COUNT; ++p) {
        const PartitionEntry &entry = table[p];
        uint32_t blocks = entry.size / format::kEraseBlockSize;
        // Partition 9 only marks where partition 8 ends; it has no content.
        bool checked = format::RoleOf(p) != format::PartitionRole::kPairEnd;
        int check = 0;
        if (checked) {
            uint32_t length = ReadLength(table, p);
            std::vector<uint8_t> buffer(length < format::kEraseBlockSize ? format::kEraseBlockSize : length);
            check = ctx.library.run([&] { return Flash_Partition_Read(p, buffer.data(), length); });
        }
        const char *verdict = !checked ? "-" : check == 0 ? "yes" : check == NVKEEP_FLASH_BAD_RECORD ? "no (damaged records)" : "no";
        if (ctx.options.json) {
            json::Object partition;
            partition.add("number", json::Num(p)).add("offset", json::Num(entry.offset));
            partition.add("size", json::Num(entry.size)).add("blocks", json::Num(blocks));
            partition.add("content", json::Str(Content(p)));
            partition.add("verifies", checked ? json::Bool(check == 0) : json::Null());
            partitions.add(partition.str());
        } else {
            std::printf("%3u  0x%08x  %-9u  %6u  %-18s  %s\n", p, entry.offset, entry.size, blocks, Content(p).c_str(), verdict);
        }
    }
    if (ctx.options.json) return ctx.printJson(json::Object().add("partitions", partitions.str()), true);
    return kExitOk;
}

}  // namespace nvkeep_tool
