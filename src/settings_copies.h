// SPDX-License-Identifier: MIT
// The three copies of the settings block (partitions 4, 5 and 6), as the
// item tier and the raw region both use them: which copy a load or a commit
// takes, and the write to the copies in turn until two have taken an image.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nvkeep {

// What a copy that Flash_Partition_Read accepted is good for, from least to
// most. A copy is whole when every item record of 100..162 and its raw
// checksum are sound; one whose region alone is intact still serves the raw
// region; a merely readable one passes only the partition layer's test of
// the first 14 records.
enum class CopyState { kReadable, kRegionIntact, kWhole };

// Judges a block image (kSettingsBlockSize bytes; shorter is kReadable) by
// its bytes alone: no flash access, so it can be called on any buffer
// (settings_copy_check.cpp needs only item.cpp beside it).
CopyState JudgeSettingsCopy(const uint8_t *image, size_t length);

// Reads into image the first copy, in the order 4, 5, 6 and passing over
// the copies marked in `skip` (bit i: kSettingsPartitions[i]), that reads
// and is at least `wanted`. The copies that fail to read are added to skip,
// so that a later search does not read them (and report them) again. The
// copy's position (0..2), or -1 when none is.
int ReadCopy(uint8_t *image, CopyState wanted, unsigned &skip);

// The copy a load, a commit or a raw read takes: the first whole copy; when
// no copy is whole, the first that is at least `fallback` (a load and a
// commit take a readable one, a raw read one with an intact region). Its
// position, or -1 when there is none.
int ReadUsableCopy(uint8_t *image, CopyState fallback);

// Writes image to the copies until two have taken it (each gets the whole
// block; len is what Flash_Partition_Write is handed), in the order 4, 5, 6,
// except that the base copy (its position, -1 for none) is never written
// first: with a base in partition 4 the order is 5, 4, 6. Until a second
// copy holds the new image, a reader then still finds the base whole, also
// when the copy behind it was left torn by an earlier power cut. The copies
// written and the result are those of the order 4, 5, 6 for any pattern of
// failed writes. The number of copies written; kCopiesRefused, with nothing
// written, when the partition table does not keep the writes of all three
// copies inside their entries in the order 4, 5, 6.
constexpr int kCopiesRefused = -1;
int WriteCopies(const uint8_t *image, uint32_t len, int base);

}  // namespace nvkeep
