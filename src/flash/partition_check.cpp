// SPDX-License-Identifier: MIT
// The check of a stored partition table (partition_table.h), by its bytes
// alone. No flash access.
#include <algorithm>
#include <cstdio>

#include "format.h"
#include "partition_table.h"

namespace nvkeep {
namespace {

uint32_t StoredOffset(const uint8_t *table, uint32_t entry) {
    return format::LoadLe32(table + entry * sizeof(PartitionEntry));
}

}  // namespace

void CheckPartitionTable(const uint8_t *table, size_t length, EntryVerdict verdicts[format::kAccessedPartitions]) {
    // The flash each entry claims, from its lower to its higher end: a
    // backwards pair still claims the flash between its two offsets.
    uint64_t low[format::kAccessedPartitions] = {}, high[format::kAccessedPartitions] = {};
    for (uint32_t p = 0; p < format::kAccessedPartitions; ++p) {
        verdicts[p] = {EntryProblem::kNone, 0};
        const bool pair = !format::IsSingleBlock(p);
        if (table == nullptr || length < (pair ? p + 2 : p + 1) * sizeof(PartitionEntry)) {
            verdicts[p].problem = EntryProblem::kMissing;
            continue;
        }
        const uint64_t begin = StoredOffset(table, p);
        const uint64_t end = pair ? StoredOffset(table, p + 1) : begin + format::kEraseBlockSize;
        low[p] = std::min(begin, end);
        high[p] = std::max(begin, end);
        if (end < begin) {
            verdicts[p].problem = EntryProblem::kBackwards;
        } else if (begin % format::kEraseBlockSize != 0 || end % format::kEraseBlockSize != 0) {
            verdicts[p].problem = EntryProblem::kUnaligned;
        }
    }
    // Both partitions of an overlapping pair are refused: the table does not
    // tell which of them is wrong. Every entry in the table takes part,
    // refused ones too: a refused entry may still be where its data lies.
    for (uint32_t p = 0; p < format::kAccessedPartitions; ++p) {
        if (verdicts[p].problem != EntryProblem::kNone) continue;
        for (uint32_t q = 0; q < format::kAccessedPartitions; ++q) {
            if (q == p || verdicts[q].problem == EntryProblem::kMissing) continue;
            if (low[p] < high[q] && low[q] < high[p]) {
                verdicts[p] = {EntryProblem::kOverlap, q};
                break;
            }
        }
    }
}

void DescribeEntryProblem(const EntryVerdict &verdict, char *text, size_t size) {
    if (size == 0) return;
    switch (verdict.problem) {
    case EntryProblem::kNone:
        text[0] = '\0';
        break;
    case EntryProblem::kMissing:
        snprintf(text, size, "not in the table");
        break;
    case EntryProblem::kBackwards:
        snprintf(text, size, "ends before it begins");
        break;
    case EntryProblem::kUnaligned:
        snprintf(text, size, "not aligned to erase blocks");
        break;
    case EntryProblem::kOverlap:
        snprintf(text, size, "overlaps partition %u", static_cast<unsigned>(verdict.other));
        break;
    }
}

}  // namespace nvkeep
