// The partition table at flash offset 0, loaded once per process. The
// exported kelmo_* calls are declared in nvkeep.h.
#pragma once

#include "geometry.h"
#include "nvkeep.h"

namespace nvkeep {

// The table in memory; valid after kelmo_read_partition() returned 0.
const PartitionEntry *PartitionEntries();

}  // namespace nvkeep
