// partitions: the partition table, and whether each partition's content
// passes the library's own checks when read with Flash_Partition_Read.
#include <cstdio>

#include "commands.h"
#include "nvkeep.h"

namespace nvkeep_tool {

namespace {

constexpr uint32_t kBlockSize = 131072;
// The library's metadata reader takes the first MiB of an image pair; an
// image that verifies within it is one whose version can be asked for.
constexpr uint32_t kPairReadLength = 1048576;

const char *const kContent[NVKEEP_PARTITION_COUNT] = {
    "factory area",   "image copy 1",    "image copy 2",    "image copy 3", "settings copy 1",
    "settings copy 2", "settings copy 3", "pair image 0",    "pair image 1", "end of pair images",
};

uint32_t ReadLength(const PartitionEntry *table, uint32_t partition) {
    if (partition < 7) return kBlockSize;
    uint32_t start = table[partition].offset, end = table[partition + 1].offset;
    if (end > start && end - start < kPairReadLength) return end - start;
    return kPairReadLength;
}

}  // namespace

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
        uint32_t blocks = entry.size / kBlockSize;
        // Partition 9 only marks where partition 8 ends; it has no content.
        bool checked = p + 1 < NVKEEP_PARTITION_COUNT;
        int check = 0;
        if (checked) {
            uint32_t length = ReadLength(table, p);
            std::vector<uint8_t> buffer(length < kBlockSize ? kBlockSize : length);
            check = ctx.library.run([&] { return Flash_Partition_Read(p, buffer.data(), length); });
        }
        const char *verdict = !checked ? "-" : check == 0 ? "yes" : check == -2 ? "no (damaged records)" : "no";
        if (ctx.options.json) {
            json::Object partition;
            partition.add("number", json::Num(p)).add("offset", json::Num(entry.offset));
            partition.add("size", json::Num(entry.size)).add("blocks", json::Num(blocks));
            partition.add("content", json::Str(kContent[p]));
            partition.add("verifies", checked ? json::Bool(check == 0) : json::Null());
            partitions.add(partition.str());
        } else {
            std::printf("%3u  0x%08x  %-9u  %6u  %-18s  %s\n", p, entry.offset, entry.size, blocks, kContent[p], verdict);
        }
    }
    if (ctx.options.json) return ctx.printJson(json::Object().add("partitions", partitions.str()), true);
    return kExitOk;
}

}  // namespace nvkeep_tool
