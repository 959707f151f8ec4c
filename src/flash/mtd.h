// SPDX-License-Identifier: MIT
// The MTD device layer: "/dev/mtd0" opened once per process, one erase
// block per operation. Offsets are bytes from the start of the flash.
#pragma once

#include <mtd/mtd-user.h>

#include <cstdint>

namespace nvkeep {

// Opens the device once per process and takes its geometry: NVKEEP_OK, or
// one of these codes, which only the flash layer sees (its callers then
// print "Cannot init mtd." and fail with NVKEEP_ERROR).
constexpr int kMtdNoInfo = -2;    // MEMGETINFO failed
constexpr int kMtdNoDevice = -3;  // "/dev/mtd0" cannot be opened
constexpr int kMtdNotOurs = -4;   // the device's sysfs name is not the flash's
constexpr int kMtdNoName = -5;    // its sysfs name cannot be read
int InitMtd();
int read_mtd(int fd, const mtd_info_user *info, int block, int start, void *buff, int len);
int CheckBadBlock(uint32_t offset);
int EraseBlock(uint32_t offset);
int WriteBlock(uint32_t offset, const void *buf);
// Programs the block's first page with zeros, without an erase: a program
// only clears bits, so whatever the block held no longer checks there. For a
// block that could not be erased and would otherwise keep an old image.
int SpoilBlock(uint32_t offset);
// A read during which the device counts a new uncorrectable ECC error
// (ECCGETSTATS, before and after) fails; without ECC statistics on the
// device the bytes are taken as read.
int ReadBlock(uint32_t offset, void *buf, int len);
// The geometry from MEMGETINFO; valid once InitMtd() returned 0.
const mtd_info_user &MtdGeometry();

// Why the last failed flash read of this process failed, for the store
// report: the device may not be opened, an uncorrectable ECC error, or
// anything else. ClearFlashFailure before the read that is to be judged.
enum class FlashFailure { kNone, kNotPermitted, kEcc, kOther };
FlashFailure LastFlashFailure();
void ClearFlashFailure();

}  // namespace nvkeep
