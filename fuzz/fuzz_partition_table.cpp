// SPDX-License-Identifier: MIT
// The partition table at the start of the flash: whatever its bytes, no
// partition it lets through may lie outside the flash, cut an erase block,
// or share flash with another, so that no erase or program leaves its
// partition. Input: eight bytes of flash size, then the stored table.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format.h"
#include "fuzz_support.h"
#include "partition_table.h"

using namespace nvkeep;
using nvfuzz::Require;

NVFUZZ_QUIET

namespace {

uint32_t Offset(const uint8_t *table, uint32_t entry) {
    return format::LoadLe32(table + entry * sizeof(PartitionEntry) + offsetof(PartitionEntry, offset));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8) return -1;
    uint64_t flashSize;
    memcpy(&flashSize, data, sizeof flashSize);
    flashSize %= uint64_t{1} << 33;
    const uint8_t *table = data + 8;
    const size_t length = size - 8;

    EntryVerdict verdicts[kAccessedPartitions];
    CheckPartitionTable(table, length, flashSize, verdicts);

    uint64_t begin[kAccessedPartitions] = {}, end[kAccessedPartitions] = {};
    for (uint32_t p = 0; p < kAccessedPartitions; ++p) {
        if (verdicts[p].problem != EntryProblem::kNone) continue;
        const bool run = !format::IsSingleBlock(p);  // the pair images end at the next entry
        const uint32_t next = run ? p + 1 : p;
        Require(length >= (next + 1) * sizeof(PartitionEntry), "an accepted entry was in the table");
        begin[p] = Offset(table, p);
        end[p] = run ? Offset(table, p + 1) : begin[p] + format::kEraseBlockSize;
        Require(begin[p] % format::kEraseBlockSize == 0 && end[p] % format::kEraseBlockSize == 0, "accepted on block bounds");
        Require(begin[p] <= end[p] && end[p] <= flashSize, "accepted inside the flash");
    }
    for (uint32_t p = 0; p < kAccessedPartitions; ++p) {
        for (uint32_t q = p + 1; q < kAccessedPartitions; ++q) {
            if (verdicts[p].problem != EntryProblem::kNone || verdicts[q].problem != EntryProblem::kNone) continue;
            Require(!(begin[p] < end[q] && begin[q] < end[p]), "accepted partitions do not overlap");
        }
    }
    return 0;
}
