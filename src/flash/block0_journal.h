// SPDX-License-Identifier: MIT
// The journal of flash block 0. The block holds the partition table and the
// factory area in a single copy, so a power cut between its erase and the
// end of its program would lose both. Before the block is erased, its whole
// image is saved in "/KelmoDir/nvdata/block0.journal" (durable_file.h); the
// journal is removed once the new block reads back as written. While a
// journal is there, a block that is not whole beside it is read from the
// journal instead. The journal carries what ties it to this flash (its
// geometry, block 0 as it will be written, a fingerprint of its own bytes);
// one that does not match, another phone's or a damaged one, is never used:
// it is told, and root moves it to "/KelmoDir/nvdata/block0.journal.refused".
#pragma once

#include <cstdint>

namespace nvkeep {

constexpr const char *kBlock0JournalPath = "/KelmoDir/nvdata/block0.journal";
constexpr const char *kRefusedBlock0JournalPath = "/KelmoDir/nvdata/block0.journal.refused";

// Reads len bytes of block 0 (flash offset 0): from the flash, or, when a
// journal is there and the block is not whole beside it, from the journal.
// A read of more than a block bypasses the journal.
int ReadBlock0(void *buf, uint32_t len);

// Writes a whole block image to block 0 with the journal around it; fails,
// with nothing erased, when the journal cannot be saved. The journal keeps
// current, the block as ReadBlock0 gave it to the caller just before; with
// nullptr the block is read here (one that reads nowhere has no image to
// keep, and the new one replaces it).
int WriteBlock0(const uint8_t *image, const uint8_t *current);

// For root, which runs the boot's load and the commits under the cache's
// write lock: a block 0 that is not whole beside its journal is written
// back from the journal, and a journal that a whole block makes needless is
// removed; a journal that is not this flash's is moved aside. Nothing for
// other users, whose reads use the journal as it is.
// What it found: kNoCut also when there is no journal (or the caller is
// not root); kCutKept when the block was cut and could not be written back.
enum class Block0Repair { kNoCut, kWrittenBack, kCutKept };
Block0Repair RepairBlock0();

}  // namespace nvkeep
