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
    EntryVerdict verdicts[kAccessedPartitions];
    CheckPartitionTable(table, length, verdicts);

    // What each entry in the table claims, from its lower to its higher end.
    bool present[kAccessedPartitions] = {};
    uint64_t low[kAccessedPartitions] = {}, high[kAccessedPartitions] = {};
    for (uint32_t p = 0; p < kAccessedPartitions; ++p) {
        const uint32_t next = p >= 7 ? p + 1 : p;
        present[p] = length >= (next + 1) * sizeof(PartitionEntry);
        Require(present[p] || verdicts[p].problem == EntryProblem::kMissing, "a missing entry is refused");
        if (!present[p]) continue;
        const uint64_t begin = Offset(table, p);
        const uint64_t end = p >= 7 ? Offset(table, p + 1) : begin + kEraseBlockSize;
        low[p] = begin < end ? begin : end;
        high[p] = begin < end ? end : begin;
        if (verdicts[p].problem != EntryProblem::kNone) continue;
        Require(begin % kEraseBlockSize == 0 && end % kEraseBlockSize == 0, "accepted on block bounds");
        Require(begin <= end, "accepted forwards");
    }
    for (uint32_t p = 0; p < kAccessedPartitions; ++p) {
        if (verdicts[p].problem != EntryProblem::kNone) continue;
        for (uint32_t q = 0; q < kAccessedPartitions; ++q) {
            if (q == p || !present[q]) continue;
            Require(!(low[p] < high[q] && low[q] < high[p]), "an accepted partition overlaps no entry");
        }
    }
    return 0;
}
