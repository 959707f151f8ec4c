// SPDX-License-Identifier: MIT
// The check of a stored partition table against the flash's size
// (partition_table.h), by its bytes alone. No flash access.
#include "partition_table.h"

namespace nvkeep {
namespace {

uint32_t StoredOffset(const uint8_t *table, uint32_t entry) {
    const uint8_t *at = table + entry * sizeof(PartitionEntry);
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace

void CheckPartitionTable(const uint8_t *table, size_t length, uint64_t flashSize,
                         EntryVerdict verdicts[kAccessedPartitions]) {
    uint64_t begin[kAccessedPartitions], end[kAccessedPartitions];
    for (uint32_t p = 0; p < kAccessedPartitions; ++p) {
        verdicts[p] = {EntryProblem::kNone, 0};
        const bool pair = p >= 7;
        if (table == nullptr || length < (pair ? p + 2 : p + 1) * sizeof(PartitionEntry)) {
            verdicts[p].problem = EntryProblem::kMissing;
            continue;
        }
        begin[p] = StoredOffset(table, p);
        end[p] = pair ? StoredOffset(table, p + 1) : begin[p] + kEraseBlockSize;
        if (begin[p] % kEraseBlockSize != 0 || end[p] % kEraseBlockSize != 0) {
            verdicts[p].problem = EntryProblem::kUnaligned;
        } else if (end[p] < begin[p]) {
            verdicts[p].problem = EntryProblem::kBackwards;
        } else if (end[p] > flashSize) {
            verdicts[p].problem = EntryProblem::kBeyondFlash;
        }
    }
    // Both partitions of an overlapping pair are refused: the table does not
    // tell which of them is wrong.
    for (uint32_t p = 0; p < kAccessedPartitions; ++p) {
        if (verdicts[p].problem == EntryProblem::kMissing || verdicts[p].problem == EntryProblem::kBackwards) continue;
        for (uint32_t q = 0; q < kAccessedPartitions; ++q) {
            if (q == p || verdicts[q].problem == EntryProblem::kMissing ||
                verdicts[q].problem == EntryProblem::kBackwards) {
                continue;
            }
            const bool overlap = begin[p] < end[q] && begin[q] < end[p];
            if (overlap && verdicts[p].problem == EntryProblem::kNone) verdicts[p] = {EntryProblem::kOverlap, q};
        }
    }
}

}  // namespace nvkeep
