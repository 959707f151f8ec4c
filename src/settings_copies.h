// SPDX-License-Identifier: MIT
// The three copies of the settings block (partitions 4, 5 and 6), as the
// item tier and the raw region both use them: the base a load or a commit
// takes, and the write to the copies in turn until two have taken an image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format.h"

namespace nvkeep {

// What a copy that Flash_Partition_Read accepted is good for, from least to
// most. A copy is whole when every item record of 100..162 and its raw
// checksum are sound; one whose region alone is intact still serves the raw
// region; a merely readable one passes only the partition layer's test of
// the first 14 records.
enum class CopyState { kReadable, kRegionIntact, kWhole };

// Judges a block image (format::kSettingsBlockSize bytes; shorter is
// kReadable) by its bytes alone: no flash access, so it can be called on
// any buffer (settings_copy_check.cpp needs only item.cpp beside it).
CopyState JudgeSettingsCopy(const uint8_t *image, size_t length);

// Records of a copy: all of items 100..162, and the first ones, 100..113,
// that the partition layer tests.
constexpr uint32_t kRecordCount = format::kSettingsLast - format::kSettingsFirst;  // 63
constexpr uint32_t kCheckedRecordCount = format::kSettingsCheckedRecords;         // 14

// The record at a position (0 for item 100) of an image, by its own
// checksum. The raw region's test is format::RawRegionIntact.
bool RecordSound(const uint8_t *image, uint32_t position);

// Whether the records of the items that the partition layer tests
// (100..113) are all sound in an image that is to be written, as a load
// needs them; each one that is not is reported: it is damaged in every
// copy and must be written before a commit can succeed.
bool CheckedRecordsWritable(const uint8_t *image);

// Reads into image the first copy, in the order 4, 5, 6 and passing over
// the copies marked in `skip` (bit i: format::kSettingsPartitions[i]), that reads
// and is at least `wanted` (the raw write's bases). The copies that fail to read are added to skip,
// so that a later search does not read them (and report them) again. The
// copy's position (0..2), or -1 when none is.
int ReadCopy(uint8_t *image, CopyState wanted, unsigned &skip);

// The base of a load, an item commit or a raw write: the whole copy that
// format::SettingsCopyTaken names (the first that another whole copy agrees
// with, else the first whole one; the copies after it are read only as far
// as needed to tell); when no copy is whole, one made record by record: each item record from
// the first copy where it is sound, the raw region (with its checksum) from
// the first copy where it is intact, and the rest of the block from the
// first copy that gave its bytes (also a copy that the partition layer
// refused for a damaged record or an ECC failure: each record and the
// region carry their own checksums). kNone: no copy holds a sound record
// or an intact region, and the image is all 0xFF. `copy` is the whole copy's position, else -1.
enum class BaseKind { kWholeCopy, kComposed, kNone };
struct Base {
    BaseKind kind;
    int copy;
    unsigned unread = 0;  // the copies whose read failed, as ReadCopy's skip has them
};
// The copies as a caller has read them already, in the order 4, 5, 6: the
// bytes (0xFF where the read gave none) and what Flash_Partition_Read
// returned; ReadBase then reads nothing.
struct CopyReads {
    const uint8_t *bytes[format::kSettingsCopies];
    int result[format::kSettingsCopies];
};
Base ReadBase(uint8_t *image, const CopyReads *given = nullptr);

// For a report of the store: all three copies read, the position of the
// whole copy a load takes (-1 when none is whole) and whether whole copies
// disagree, by the rule ReadBase follows.
struct CopyAgreement {
    int taken;
    bool disagree;
};
CopyAgreement ReadCopyAgreement();

// Writes image to the copies until two have taken it (each gets the whole
// block; len is what Flash_Partition_Write is handed), in the order 4, 5, 6,
// except that the base copy (its position, -1 for none) is never written
// first: with a base in partition 4 the order is 5, 4, 6, and while no
// other copy has taken the image the base waits until last. Until a second
// copy holds the new image, a reader then still finds the base whole, also
// when the copy behind it was left torn by an earlier power cut. The copies
// written and the result are those of the order 4, 5, 6 for any pattern of
// failed writes. Once a copy took the image, a copy that was not erased
// (its erase, unlock or bad-block test failed) gets its first page
// programmed to zeros, so that its older image is no longer whole. The
// number of copies written, 0 also when only one took the image and a load
// would not take it; kCopiesRefused,
// with nothing written, when the partition table does not keep the writes of all three
// copies inside their entries in the order 4, 5, 6.
constexpr int kCopiesRefused = -1;
int WriteCopies(const uint8_t *image, uint32_t len, int base);

}  // namespace nvkeep
