// Control block of the flash stand-in: a small file that the FUSE server and
// the tests both map shared. Tests set faults and power loss in it while a
// process runs; the server counts every operation in it.
#pragma once

#include <cstdint>

namespace nvsim {

constexpr uint32_t kFlashControlMagic = 0x4e564653;  // "NVFS"
constexpr uint32_t kMaxBlocks = 1024;

struct BlockFaults {
    uint8_t bad;            // MEMGETBADBLOCK answers 1
    int32_t badBlockErrno;  // MEMGETBADBLOCK fails with this errno (0: off)
    int32_t unlockErrno;    // MEMUNLOCK fails with this errno (0: use the device default)
    int32_t eraseErrno;     // MEMERASE fails with this errno (0: off)
    int32_t readErrno;      // reads touching the block fail with this errno (0: off)
    int32_t writeErrno;     // writes touching the block fail with this errno (0: off)
    uint32_t shortRead;     // a read starting in the block returns at most this many bytes (0: off)
    uint32_t shortWrite;    // a write starting in the block stores and returns at most this many bytes (0: off)
    uint8_t readZero;       // a read starting in the block returns 0 bytes
};

struct BlockCounters {
    uint32_t reads;     // read requests starting in the block
    uint32_t erases;    // completed MEMERASE
    uint32_t programs;  // write requests starting in the block
};

struct FlashControlBlock {
    uint32_t magic;
    uint32_t size;       // whole flash in bytes
    uint32_t eraseSize;  // 131072
    uint32_t pageSize;   // 2048
    uint32_t blocks;     // size / eraseSize, at most kMaxBlocks

    int32_t getInfoErrno;       // MEMGETINFO fails with this errno (0: off)
    int32_t unlockDefaultErrno; // MEMUNLOCK answer of a block without its own fault: EOPNOTSUPP by default, 0 for success

    // Power loss. When cutAfterOps >= 0, that many further erase or program
    // requests complete; the next one is cut: an erase leaves its block torn,
    // a program stores cutPages whole pages (when cutPages >= 0; else none) and
    // tears the page after them. From then on `dead` is 1 and every request
    // fails with EIO until the device is powered on again.
    int32_t cutAfterOps;  // -1: off
    int32_t cutPages;     // -1: the cut program stores nothing
    uint32_t dead;

    uint32_t opCount;  // erase and program requests seen since power-on

    BlockFaults faults[kMaxBlocks];
    BlockCounters counters[kMaxBlocks];
};

}  // namespace nvsim
