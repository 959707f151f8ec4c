// SPDX-License-Identifier: MIT
// The partition table at flash offset 0, loaded once per process. The
// exported kelmo_* calls are declared in nvkeep.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format.h"
#include "nvkeep.h"

namespace nvkeep {

// The table in memory; valid after kelmo_read_partition() returned 0.
const PartitionEntry *PartitionEntries();

// The partitions that requests reach (0..8) and the flash each one covers
// (format.h): one erase block for 0..6, from its offset up to the next
// entry's for 7, 8.

// Why a write to a partition would erase or program flash that its entry
// does not claim. Reads never need it: they follow the table as it stands.
enum class EntryProblem : uint8_t {
    kNone,
    kMissing,    // the table is shorter than the entry
    kBackwards,  // 7 or 8: the next entry's offset lies before its own
    kUnaligned,  // its flash does not begin or end at an erase block
    kOverlap,    // its flash overlaps that of partition `other`
};

struct EntryVerdict {
    EntryProblem problem;
    uint32_t other;  // for kOverlap
};

// Checks a stored table (length bytes, normally 80) by its bytes alone: no
// flash access (partition_check.cpp stands alone). An entry beyond the end
// of the flash is no problem here: the device refuses requests there.
void CheckPartitionTable(const uint8_t *table, size_t length, EntryVerdict verdicts[format::kAccessedPartitions]);

// Why a verdict refuses writes, as the refusal message says it ("overlaps
// partition 4"); "" for kNone. Writes at most size bytes, always terminated.
void DescribeEntryProblem(const EntryVerdict &verdict, char *text, size_t size);

// Whether writes to every one of `partitions` (0..8, count of them) stay
// inside their entries: each entry's verdict is kNone and their offsets
// ascend in the order given. Otherwise prints why for the first partition
// that fails ("partition N refused: ...") and returns false. Loads the
// table; a table that cannot be loaded is left to the writes themselves,
// which then fail.
bool WritesStayInside(const uint32_t *partitions, size_t count);

}  // namespace nvkeep
