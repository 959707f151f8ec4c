// SPDX-License-Identifier: MIT
// Control block of the flash stand-in: a small file that the FUSE server and
// the tests both map shared. Tests set faults and power loss in it while a
// process runs; the server counts every operation in it.
//
// The server re-reads every field on every request, so a change made while a
// process runs applies to that process's next request. Fields that both sides
// write (counters, dead, cutAfterOps, tornPages, ECC counts) are accessed with atomic
// builtins on the server side; tests may use plain stores while arranging a
// case, or LoadField/StoreField below.
//
// Log file of the server (--log), appended to, one line per request, written
// before the request is answered (B = erase block number, decimal):
//   getinfo              MEMGETINFO
//   badblock B           MEMGETBADBLOCK of the block holding the offset
//   unlock B             MEMUNLOCK of the block holding erase_info_user.start
//   erase B              MEMERASE of the block holding erase_info_user.start
//   read OFFSET LEN      one read request as the kernel passed it on
//   write OFFSET LEN     one write request as the kernel passed it on
//   eccstats             ECCGETSTATS
//   ioctl 0xCMD          any other ioctl (answered ENOTTY)
// The kernel may split a large read or write into several requests; each is
// logged and counted on its own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace nvsim {

constexpr uint32_t kFlashControlMagic = 0x4e564653;  // "NVFS"
constexpr uint32_t kMaxBlocks = 1024;
constexpr uint32_t kMaxPagesPerBlock = 64;  // bits of tornPages

struct BlockFaults {
    uint8_t bad;            // MEMGETBADBLOCK answers 1; MEMERASE fails with EIO (reads and writes pass, as the driver's do)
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
    uint32_t reads;     // read requests starting in the block, also failed ones (not those past the end)
    uint32_t erases;    // completed MEMERASE
    uint32_t programs;  // write requests starting in the block that pass the alignment and range checks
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
    // fails with EIO until the device is powered on again (dead set to 0).
    // The server counts cutAfterOps down as requests complete and sets it to
    // -1 when it cuts one.
    int32_t cutAfterOps;  // -1: off
    int32_t cutPages;     // -1: the cut program stores nothing
    uint32_t dead;

    uint32_t opCount;  // erase and program requests seen since power-on

    BlockFaults faults[kMaxBlocks];
    BlockCounters counters[kMaxBlocks];

    // Pages left half-programmed or half-erased by a power cut, and pages
    // given an uncorrectable ECC error by a test: bit p of block b is page p.
    // To the kernel such a page fails its ECC. The MTD character device still
    // returns its stored bytes with success, in every file mode (normal, raw
    // and OTP reads all copy the data out, so that tools can dump damaged
    // areas); the only sign is the `failed` count of ECCGETSTATS. Kept until
    // the block is erased, here so that it outlives the server.
    uint64_t tornPages[kMaxBlocks];

    // Pages with one flipped bit that the ECC corrects: reads return the
    // stored bytes and count one in `corrected`. Kept until the block is erased.
    uint64_t flippedPages[kMaxBlocks];

    // The device's ECC statistics as ECCGETSTATS answers them. The kernel
    // counts `failed` per ECC step (several per page); the stand-in counts
    // one per damaged page a read touches, so readers may only rely on
    // growth. The server adds to them; tests may reset them.
    uint32_t eccCorrected;
    uint32_t eccFailed;
    int32_t eccStatsErrno;  // ECCGETSTATS fails with this errno (0: off), as on a device without ECC
    // The next eccGrowthReads read requests that begin at erase block
    // eccGrowthBlock each raise `failed` by one while they run, as when
    // another process's read meets a damaged page at the same time; the
    // bytes read are the stored ones. The server counts eccGrowthReads down.
    uint32_t eccGrowthBlock;
    uint32_t eccGrowthReads;

    // A worn cell, as a chip near the end of its life has them: byte
    // stuckByte of erase block stuckBlock (-1: none) keeps its bits at 0
    // through every erase, which still reports success. A program that
    // wants other bits there completes, the page then holds more wrong bits
    // than the ECC corrects: it fails its ECC (as a torn page does) and
    // reads back as stored, different from what was written.
    int32_t stuckBlock;
    uint32_t stuckByte;
};

// The tests may be armhf programs while the server is native: the layout
// must be the same on both.
static_assert(sizeof(BlockFaults) == 36 && sizeof(BlockCounters) == 12, "control block layout");
static_assert(offsetof(FlashControlBlock, tornPages) == 49200 && offsetof(FlashControlBlock, eccCorrected) == 65584 &&
                  offsetof(FlashControlBlock, eccGrowthReads) == 65600 && sizeof(FlashControlBlock) == 65616,
              "control block layout");

// Creates (or overwrites) the control file for a flash of the given
// geometry: magic, geometry, no faults (stuckBlock -1), no power cut, zero
// counters, unlockDefaultErrno EOPNOTSUPP. Returns false (errno set) when the file
// cannot be written or the geometry does not fit the block.
bool CreateFlashControl(const std::string &path, uint32_t size, uint32_t eraseSize, uint32_t pageSize);

// A shared, writable mapping of a control file, unmapped when the owner goes.
class FlashControlMap {
public:
    FlashControlMap() = default;
    explicit FlashControlMap(const std::string &path);  // throws std::runtime_error
    ~FlashControlMap();
    FlashControlMap(FlashControlMap &&other) noexcept;
    FlashControlMap &operator=(FlashControlMap &&other) noexcept;
    FlashControlMap(const FlashControlMap &) = delete;
    FlashControlMap &operator=(const FlashControlMap &) = delete;

    bool mapped() const { return block_ != nullptr; }
    FlashControlBlock &block() const { return *block_; }

private:
    FlashControlBlock *block_ = nullptr;
};

// Maps a control file for the rest of the process's life (never unmapped);
// throws std::runtime_error when the file is missing or not a control file.
// Prefer FlashControlMap where the mapping should end with its owner.
FlashControlBlock &MapFlashControl(const std::string &path);

// Atomic access to a field that the other side may change at the same time.
template <typename T>
T LoadField(const T &field) { return __atomic_load_n(&field, __ATOMIC_SEQ_CST); }
template <typename T>
void StoreField(T &field, T value) { __atomic_store_n(&field, value, __ATOMIC_SEQ_CST); }

// Marks the flash powered on again: not dead, no cut pending, opCount 0,
// ECC statistics from zero as after the kernel's boot. Torn pages stay torn.
void PowerOnFlash(FlashControlBlock &control);
// Sets every block's counters to zero.
void ResetFlashCounters(FlashControlBlock &control);

}  // namespace nvsim
