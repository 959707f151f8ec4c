// SPDX-License-Identifier: MIT
// NAND semantics of the flash stand-in: erase sets a block to 0xFF, a
// program only clears bits, bad blocks refuse erases, and power loss cuts
// an erase or a program part way, leaving torn pages that fail their ECC.
// As through the kernel's MTD character device, a read over such a page
// still returns the stored bytes with success; only the ECC statistics
// tell (the system tests show the same on the real driver).
#include "nand.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace nvsim {
namespace {

// The kernel refuses FUSE replies with an errno of 512 or more and the caller
// then hangs; anything that is not a plain errno becomes EIO.
int Failure(int32_t error) {
    if (error <= 0 || error >= 512) return -EIO;
    return -error;
}

bool Dead(const Nand &nand) { return LoadField(nand.control->dead) != 0; }

uint32_t BlockOf(const Nand &nand, uint64_t offset) { return static_cast<uint32_t>(offset / nand.eraseSize); }

BlockFaults &Faults(const Nand &nand, uint32_t block) { return nand.control->faults[block]; }

void Count(uint32_t &counter) { __atomic_fetch_add(&counter, 1u, __ATOMIC_SEQ_CST); }

// Takes one from a count the tests set; false when it is already 0.
bool TakeOne(uint32_t &counter) {
    uint32_t value = LoadField(counter);
    while (value != 0) {
        if (__atomic_compare_exchange_n(&counter, &value, value - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            return true;
        }
    }
    return false;
}

uint64_t PageBit(const Nand &nand, uint64_t offset) {
    return uint64_t{1} << ((offset % nand.eraseSize) / nand.pageSize);
}

uint64_t AllPages(const Nand &nand) {
    uint32_t pages = nand.eraseSize / nand.pageSize;
    return pages >= 64 ? ~uint64_t{0} : (uint64_t{1} << pages) - 1;
}

void Tear(const Nand &nand, uint32_t block, uint64_t pages) {
    __atomic_fetch_or(&nand.control->tornPages[block], pages, __ATOMIC_SEQ_CST);
}

// Pages of pageSet (tornPages or flippedPages) that the range touches.
uint32_t MarkedPages(const Nand &nand, const uint64_t *pageSet, uint64_t offset, size_t length) {
    uint32_t count = 0;
    for (uint64_t page = offset - offset % nand.pageSize; page < offset + length; page += nand.pageSize) {
        if (LoadField(pageSet[BlockOf(nand, page)]) & PageBit(nand, page)) ++count;
    }
    return count;
}

// Counts one erase or program request and tells whether power fails during
// it; a cut request kills the device.
bool PowerFailsNow(const Nand &nand) {
    FlashControlBlock &control = *nand.control;
    Count(control.opCount);
    int32_t remaining = LoadField(control.cutAfterOps);
    if (remaining < 0) return false;
    if (remaining > 0) {
        StoreField(control.cutAfterOps, remaining - 1);
        return false;
    }
    StoreField(control.cutAfterOps, -1);
    StoreField(control.dead, 1u);
    return true;
}

int PreadAll(int fd, uint8_t *out, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int PwriteAll(int fd, const uint8_t *data, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Programs bytes the way NAND cells do: a bit can go from 1 to 0 only.
int Program(const Nand &nand, uint64_t offset, const uint8_t *data, size_t length) {
    std::vector<uint8_t> cells(length);
    if (int error = PreadAll(nand.imageFd, cells.data(), length, offset)) return error;
    for (size_t i = 0; i < length; ++i) cells[i] &= data[i];
    return PwriteAll(nand.imageFd, cells.data(), length, offset);
}

int FillErased(const Nand &nand, uint64_t offset, size_t length) {
    std::vector<uint8_t> erased(length, 0xFF);
    return PwriteAll(nand.imageFd, erased.data(), length, offset);
}

// A program cut by power loss: the first cutPages pages are stored whole,
// the page after them is left half-programmed and torn.
void CutProgram(const Nand &nand, uint64_t offset, const uint8_t *data, size_t length) {
    int32_t wholePages = LoadField(nand.control->cutPages);
    size_t whole = wholePages < 0 ? 0 : std::min(length, static_cast<size_t>(wholePages) * nand.pageSize);
    Program(nand, offset, data, whole);
    if (whole == length) return;
    size_t torn = std::min<size_t>(length - whole, nand.pageSize);
    Program(nand, offset + whole, data + whole, torn / 2);
    Tear(nand, BlockOf(nand, offset + whole), PageBit(nand, offset + whole));
}

}  // namespace

int NandGetInfo(const Nand &nand, mtd_info_user *info) {
    if (Dead(nand)) return -EIO;
    if (int32_t error = LoadField(nand.control->getInfoErrno)) return Failure(error);
    *info = mtd_info_user{};
    info->type = MTD_NANDFLASH;
    info->flags = MTD_CAP_NANDFLASH;
    info->size = nand.size;
    info->erasesize = nand.eraseSize;
    info->writesize = nand.pageSize;
    info->oobsize = 64;
    return 0;
}

int NandBadBlock(const Nand &nand, int64_t offset) {
    if (Dead(nand)) return -EIO;
    if (offset < 0 || offset >= static_cast<int64_t>(nand.size)) return -EINVAL;
    const BlockFaults &faults = Faults(nand, BlockOf(nand, static_cast<uint64_t>(offset)));
    if (int32_t error = LoadField(faults.badBlockErrno)) return Failure(error);
    return LoadField(faults.bad) != 0 ? 1 : 0;
}

int NandUnlock(const Nand &nand, const erase_info_user &region) {
    if (Dead(nand)) return -EIO;
    if (region.start >= nand.size || region.length > nand.size - region.start) return -EINVAL;
    int32_t own = LoadField(Faults(nand, BlockOf(nand, region.start)).unlockErrno);
    int32_t answer = own != 0 ? own : LoadField(nand.control->unlockDefaultErrno);
    return answer != 0 ? Failure(answer) : 0;
}

int NandErase(const Nand &nand, const erase_info_user &region) {
    if (Dead(nand)) return -EIO;
    if (region.start >= nand.size || region.length > nand.size - region.start) return -EINVAL;
    if (region.length == 0) return 0;
    if (region.start % nand.eraseSize != 0 || region.length % nand.eraseSize != 0) return -EINVAL;
    uint32_t first = BlockOf(nand, region.start);
    for (uint32_t block = first; block < first + region.length / nand.eraseSize; ++block) {
        const BlockFaults &faults = Faults(nand, block);
        // The driver refuses a bad block before the chip sees the request.
        if (LoadField(faults.bad) != 0) return -EIO;
        uint64_t start = uint64_t{block} * nand.eraseSize;
        if (block == first && PowerFailsNow(nand)) {
            // Half erased: some cells are back at 1, the pages fail their ECC.
            FillErased(nand, start, nand.eraseSize / 2);
            Tear(nand, block, AllPages(nand));
            return -EIO;
        }
        if (int32_t error = LoadField(faults.eraseErrno)) return Failure(error);
        if (int error = FillErased(nand, start, nand.eraseSize)) return error;
        if (static_cast<int32_t>(block) == LoadField(nand.control->stuckBlock)) {
            const uint8_t stuck = 0;
            if (int error = PwriteAll(nand.imageFd, &stuck, 1, start + LoadField(nand.control->stuckByte))) return error;
        }
        StoreField(nand.control->tornPages[block], uint64_t{0});
        StoreField(nand.control->flippedPages[block], uint64_t{0});
        Count(nand.control->counters[block].erases);
    }
    return 0;
}

ssize_t NandRead(const Nand &nand, uint64_t offset, uint8_t *out, size_t length) {
    if (Dead(nand)) return -EIO;
    if (offset >= nand.size || length == 0) return 0;
    length = static_cast<size_t>(std::min<uint64_t>(length, nand.size - offset));
    uint32_t first = BlockOf(nand, offset);
    uint32_t last = BlockOf(nand, offset + length - 1);
    Count(nand.control->counters[first].reads);
    for (uint32_t block = first; block <= last; ++block) {
        if (int32_t error = LoadField(Faults(nand, block).readErrno)) return Failure(error);
    }
    const BlockFaults &faults = Faults(nand, first);
    if (LoadField(faults.readZero) != 0) return 0;
    if (uint32_t limit = LoadField(faults.shortRead)) length = std::min<size_t>(length, limit);
    if (int error = PreadAll(nand.imageFd, out, length, offset)) return error;
    // The driver reads whole pages and checks each; an uncorrectable page
    // still reaches the caller as it stands, a flipped bit comes back
    // corrected (the image holds the bytes as programmed).
    __atomic_fetch_add(&nand.control->eccFailed, MarkedPages(nand, nand.control->tornPages, offset, length),
                       __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&nand.control->eccCorrected, MarkedPages(nand, nand.control->flippedPages, offset, length),
                       __ATOMIC_SEQ_CST);
    if (offset == uint64_t{LoadField(nand.control->eccGrowthBlock)} * nand.eraseSize &&
        TakeOne(nand.control->eccGrowthReads)) {
        __atomic_fetch_add(&nand.control->eccFailed, 1u, __ATOMIC_SEQ_CST);
    }
    return static_cast<ssize_t>(length);
}

int NandEccStats(const Nand &nand, mtd_ecc_stats *stats) {
    if (Dead(nand)) return -EIO;
    if (int32_t error = LoadField(nand.control->eccStatsErrno)) return Failure(error);
    *stats = mtd_ecc_stats{};
    stats->corrected = LoadField(nand.control->eccCorrected);
    stats->failed = LoadField(nand.control->eccFailed);
    for (uint32_t block = 0; block < nand.size / nand.eraseSize; ++block) {
        stats->badblocks += LoadField(Faults(nand, block).bad) != 0 ? 1 : 0;
    }
    return 0;
}

ssize_t NandWrite(const Nand &nand, uint64_t offset, const uint8_t *data, size_t length) {
    if (Dead(nand)) return -EIO;
    if (offset >= nand.size) return -ENOSPC;
    length = static_cast<size_t>(std::min<uint64_t>(length, nand.size - offset));
    if (length == 0) return 0;
    // The NAND driver programs whole pages only.
    if (offset % nand.pageSize != 0 || length % nand.pageSize != 0) return -EINVAL;
    uint32_t first = BlockOf(nand, offset);
    uint32_t last = BlockOf(nand, offset + length - 1);
    Count(nand.control->counters[first].programs);
    if (PowerFailsNow(nand)) {
        CutProgram(nand, offset, data, length);
        return -EIO;
    }
    for (uint32_t block = first; block <= last; ++block) {
        if (int32_t error = LoadField(Faults(nand, block).writeErrno)) return Failure(error);
    }
    if (uint32_t limit = LoadField(Faults(nand, first).shortWrite)) length = std::min<size_t>(length, limit);
    if (int error = Program(nand, offset, data, length)) return error;
    // A worn cell that the data wants at 1: the page fails its ECC.
    const int32_t stuckBlock = LoadField(nand.control->stuckBlock);
    if (stuckBlock >= 0) {
        const uint64_t stuckAt = uint64_t(stuckBlock) * nand.eraseSize + LoadField(nand.control->stuckByte);
        if (stuckAt >= offset && stuckAt < offset + length && data[stuckAt - offset] != 0) {
            Tear(nand, static_cast<uint32_t>(stuckBlock), PageBit(nand, stuckAt));
        }
    }
    return static_cast<ssize_t>(length);
}

}  // namespace nvsim
