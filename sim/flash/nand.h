// SPDX-License-Identifier: MIT
// What the Linux NAND driver does with each MTD request, on a backing image
// file, with the faults, power loss and counters of the control block. Knows
// nothing of FUSE. Every operation returns a byte count or result >= 0, or a
// negative errno below 512 in magnitude.
#pragma once

#include <sys/ioctl.h>

#include <mtd/mtd-user.h>
#include <sys/types.h>

#include <cstdint>

#include "flash_control.h"

namespace nvsim {

struct Nand {
    int imageFd = -1;                        // backing image, size bytes
    FlashControlBlock *control = nullptr;    // shared with the tests
    uint32_t size = 0, eraseSize = 0, pageSize = 0;  // fixed at server start
};

int NandGetInfo(const Nand &nand, mtd_info_user *info);
int NandBadBlock(const Nand &nand, int64_t offset);  // 0 good, 1 bad
int NandUnlock(const Nand &nand, const erase_info_user &region);
int NandErase(const Nand &nand, const erase_info_user &region);
int NandEccStats(const Nand &nand, mtd_ecc_stats *stats);
ssize_t NandRead(const Nand &nand, uint64_t offset, uint8_t *out, size_t length);
ssize_t NandWrite(const Nand &nand, uint64_t offset, const uint8_t *data, size_t length);

}  // namespace nvsim
