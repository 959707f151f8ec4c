// SPDX-License-Identifier: MIT
// NAND timing of the flash stand-in: how long the chip takes for each
// request, so that callers wait as they would on the phone. Off unless a
// profile is given (nvsim-flashd --timing FILE, nvkeep-sim create
// --nand-timing=FILE|slc-typical).
//
// A profile is a text of "key = value" lines; blank lines and everything
// after a # are ignored. Every key must be there, once:
//
//   page_size = 2048       bytes of a page, as the flash's geometry
//   block_size = 131072    bytes of an erase block, as the flash's geometry
//   read_us = 25           tR: one page from the array into the page register
//   program_us = 250       tPROG: one page from the page register into the array
//   erase_us = 2000        tBERS: one erase block
//   bus_mb_per_s = 40      the I/O bus, in 10^6 bytes per second
//
// A read takes, per page it touches, tR and the transfer of the whole page
// out over the bus (the driver reads whole pages); a program takes, per
// page, the transfer in and tPROG; an erase takes tBERS per block. The other
// MTD requests (geometry, bad-block table, unlock, ECC statistics) are
// answered from the driver's memory and take no chip time. The chip does
// one thing at a time: the server answers requests one after another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nvsim {

struct NandTiming {
    uint32_t pageSize = 0, blockSize = 0;
    uint32_t readUs = 0, programUs = 0, eraseUs = 0;
    double busMbPerS = 0;  // 10^6 bytes per second, which is bytes per microsecond
};

// The profile shipped with the stand-in, by the name nvkeep-sim knows it as.
constexpr const char *kSlcTypicalName = "slc-typical";
extern const char *const kSlcTypicalProfile;

// Parses a profile; throws std::invalid_argument naming the line or key.
NandTiming ParseNandTiming(const std::string &text);

// Nanoseconds the chip spends on a request that succeeded with these bytes.
uint64_t NandReadNs(const NandTiming &timing, uint64_t offset, size_t length);
uint64_t NandProgramNs(const NandTiming &timing, size_t length);
uint64_t NandEraseNs(const NandTiming &timing, uint32_t blocks);

}  // namespace nvsim
