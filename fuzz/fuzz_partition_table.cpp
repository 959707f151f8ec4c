// SPDX-License-Identifier: MIT
// The partition table at the start of the flash: whatever its bytes, no
// partition whose writes it lets through may cut an erase block, run
// backwards, or share flash with any other entry of the table (refused
// ones included), so that no erase or program leaves its partition.
// Input: the stored table.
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *table, size_t length) {
    EntryVerdict verdicts[format::kAccessedPartitions];
    CheckPartitionTable(table, length, verdicts);

    // What each entry in the table claims, from its lower to its higher end.
    bool present[format::kAccessedPartitions] = {};
    uint64_t low[format::kAccessedPartitions] = {}, high[format::kAccessedPartitions] = {};
    for (uint32_t p = 0; p < format::kAccessedPartitions; ++p) {
        const uint32_t next = p >= 7 ? p + 1 : p;
        present[p] = length >= (next + 1) * sizeof(PartitionEntry);
        Require(present[p] || verdicts[p].problem == EntryProblem::kMissing, "a missing entry is refused");
        if (!present[p]) continue;
        const uint64_t begin = Offset(table, p);
        const uint64_t end = p >= 7 ? Offset(table, p + 1) : begin + format::kEraseBlockSize;
        low[p] = begin < end ? begin : end;
        high[p] = begin < end ? end : begin;
        if (verdicts[p].problem != EntryProblem::kNone) continue;
        Require(begin % format::kEraseBlockSize == 0 && end % format::kEraseBlockSize == 0, "accepted on block bounds");
        Require(begin <= end, "accepted forwards");
    }
    for (uint32_t p = 0; p < format::kAccessedPartitions; ++p) {
        if (verdicts[p].problem != EntryProblem::kNone) continue;
        for (uint32_t q = 0; q < format::kAccessedPartitions; ++q) {
            if (q == p || !present[q]) continue;
            Require(!(low[p] < high[q] && low[q] < high[p]), "an accepted partition overlaps no entry");
        }
    }
    return 0;
}
