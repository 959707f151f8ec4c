// SPDX-License-Identifier: MIT
// The partition table at the start of the flash (format.h), read once per
// process and kept in memory, with the verdict on each entry that writes
// consult.
#include "partition_table.h"

#include <cstring>

#include "block0_journal.h"
#include "log.h"
#include "mtd.h"

namespace nvkeep {
namespace {

bool partitionTableLoaded = false;
PartitionEntry partitionTable[format::kPartitionCount];  // format::kPartitionTableSize bytes
EntryVerdict partitionVerdicts[format::kAccessedPartitions];

}  // namespace

const PartitionEntry *PartitionEntries() { return partitionTable; }

namespace {

bool ReportProblem(uint32_t partition) {
    const EntryVerdict &verdict = partitionVerdicts[partition];
    if (verdict.problem == EntryProblem::kNone) return false;
    char reason[48];
    DescribeEntryProblem(verdict, reason, sizeof reason);
    NVLOG_PLAIN("partition %u refused: %s\n", partition, reason);
    return true;
}

}  // namespace

bool WritesStayInside(const uint32_t *partitions, size_t count) {
    if (kelmo_read_partition() != NVKEEP_OK) return true;
    // Indexes must stay below kAccessedPartitions, the length of the verdict array. Verdicts come
    // before the order test, so a bad entry is reported ahead of a wrong order.
    for (size_t i = 0; i < count; ++i) {
        if (ReportProblem(partitions[i])) return false;
    }
    // Neighbours only: equal offsets pass, and so does a list of one.
    for (size_t i = 1; i < count; ++i) {
        if (partitionTable[partitions[i]].offset < partitionTable[partitions[i - 1]].offset) {
            NVLOG_PLAIN("partition %u refused: it begins before partition %u\n", partitions[i], partitions[i - 1]);
            return false;
        }
    }
    return true;
}

}  // namespace nvkeep

using nvkeep::partitionTable;
using nvkeep::partitionTableLoaded;

extern "C" {

int kelmo_read_partition(void) {
    NVKEEP_CALL();
    if (partitionTableLoaded) return NVKEEP_OK;
    if (nvkeep::ReadBlock0(partitionTable, sizeof partitionTable) != NVKEEP_OK) return NVKEEP_ERROR;
    nvkeep::CheckPartitionTable(reinterpret_cast<const uint8_t *>(partitionTable), sizeof partitionTable,
                                nvkeep::partitionVerdicts);
    partitionTableLoaded = true;
    return NVKEEP_OK;
}

int kelmo_get_partition_table(PartitionEntry *destination) {
    NVKEEP_CALL();
    if (destination == nullptr) return NVKEEP_ERROR;
    const int result = kelmo_read_partition();
    memcpy(destination, partitionTable, sizeof partitionTable);
    return result;
}

int kelmo_init_partition(void) {
    NVKEEP_CALL();
    return NVKEEP_OK;
}

int kelmo_show_partition(void) {
    NVKEEP_CALL();
    if (kelmo_read_partition() != NVKEEP_OK) return NVKEEP_ERROR;
    for (int i = 0; i < NVKEEP_PARTITION_COUNT; ++i) {
        const PartitionEntry &entry = partitionTable[i];
        NVLOG_PLAIN("partition %d: offset=%x, size=%d (%d blocks)\n", i, entry.offset, static_cast<int>(entry.size),
                    static_cast<int>(entry.size / nvkeep::format::kEraseBlockSize));
    }
    return NVKEEP_OK;
}

}  // extern "C"
