// The partition table: ten entries of offset and size in the first 80 bytes
// of the flash, read once per process, checked against the flash's size and
// kept in memory.
#include "partition_table.h"

#include <cstdio>
#include <cstring>

#include "mtd.h"

namespace nvkeep {
namespace {

bool partitionTableLoaded = false;
PartitionEntry partitionTable[NVKEEP_PARTITION_COUNT];
static_assert(sizeof partitionTable == 80, "the stored table is 80 bytes");
EntryVerdict partitionVerdicts[kAccessedPartitions];

uint32_t StoredOffset(const uint8_t *table, uint32_t entry) {
    const uint8_t *at = table + entry * sizeof(PartitionEntry);
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace

const PartitionEntry *PartitionEntries() { return partitionTable; }

const EntryVerdict &PartitionVerdict(uint32_t partition) { return partitionVerdicts[partition]; }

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

using nvkeep::partitionTable;
using nvkeep::partitionTableLoaded;

extern "C" {

int kelmo_read_partition(void) {
    if (partitionTableLoaded) return 0;
    if (nvkeep::ReadBlock(0, partitionTable, static_cast<int>(sizeof partitionTable)) != 0) return -1;
    nvkeep::CheckPartitionTable(reinterpret_cast<const uint8_t *>(partitionTable), sizeof partitionTable,
                                nvkeep::MtdGeometry().size, nvkeep::partitionVerdicts);
    partitionTableLoaded = true;
    return 0;
}

int kelmo_get_partition_table(PartitionEntry *destination) {
    if (destination == nullptr) return -1;
    const int result = kelmo_read_partition();
    memcpy(destination, partitionTable, sizeof partitionTable);
    return result;
}

int kelmo_init_partition(void) { return 0; }

int kelmo_show_partition(void) {
    if (kelmo_read_partition() != 0) return -1;
    for (int i = 0; i < NVKEEP_PARTITION_COUNT; ++i) {
        const PartitionEntry &entry = partitionTable[i];
        printf("partition %d: offset=%x, size=%d (%d blocks)\n", i, entry.offset, static_cast<int>(entry.size),
               static_cast<int>(entry.size / nvkeep::kEraseBlockSize));
    }
    return 0;
}

}  // extern "C"
