// SPDX-License-Identifier: MIT
// The partition table at flash offset 0, loaded once per process. The
// exported kelmo_* calls are declared in nvkeep.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format.h"
#include "geometry.h"
#include "nvkeep.h"

namespace nvkeep {

// The table in memory; valid after kelmo_read_partition() returned 0.
const PartitionEntry *PartitionEntries();

// The partitions that requests reach (0..8) and the flash each one covers
// (format.h): one erase block for 0..6, from its offset up to the next
// entry's for 7, 8.
using format::kAccessedPartitions;

enum class EntryProblem : uint8_t {
    kNone,
    kMissing,      // the table is shorter than the entry
    kUnaligned,    // its flash does not begin or end at an erase block
    kBackwards,    // 7 or 8: the next entry's offset lies before its own
    kBeyondFlash,  // its flash ends beyond the device
    kOverlap,      // its flash overlaps that of partition `other`
};

struct EntryVerdict {
    EntryProblem problem;
    uint32_t other;  // for kOverlap
};

// Checks a stored table (length bytes, normally 80) against a flash of
// flashSize bytes, by its bytes alone: no flash access (partition_check.cpp
// stands alone). An entry with a
// problem is refused, and no request reaches its partition.
void CheckPartitionTable(const uint8_t *table, size_t length, uint64_t flashSize,
                         EntryVerdict verdicts[kAccessedPartitions]);

// The verdict on a partition of the loaded table (0..8).
const EntryVerdict &PartitionVerdict(uint32_t partition);

}  // namespace nvkeep
