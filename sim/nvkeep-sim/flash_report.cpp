// SPDX-License-Identifier: MIT
#include "flash_report.h"

#include <cinttypes>
#include <string>
#include <vector>

namespace nvkeep_sim {

namespace {

// Prints a phone's power state, partition table, bad blocks and per-block wear from two sources:
// the flash control block, and a copy of the flash content from which the little-endian partition
// table is decoded. Le32 yields 0 for a read past the end, so a short image prints zero entries.
uint32_t Le32(const std::vector<uint8_t> &bytes, size_t at) {
    if (at + 4 > bytes.size()) return 0;
    return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 | uint32_t{bytes[at + 3]} << 24;
}

int TornPageCount(uint64_t pages) {
    int count = 0;
    // Each round clears the lowest set bit, so the loop runs once per torn page: 0b1011 goes to
    // 0b1010, 0b1000, 0 and counts 3.
    for (; pages != 0; pages &= pages - 1) ++count;
    return count;
}

}  // namespace

void PrintFlashReport(nvsim::Device &device, bool allBlocks, std::FILE *out) {
    const nvsim::FlashControlBlock &control = device.flash();
    uint32_t blocks = control.blocks;
    std::fprintf(out, "flash: %u blocks of %u bytes (%u bytes), pages of %u bytes\n", blocks, control.eraseSize,
                 control.size, control.pageSize);

    int32_t cutAfter = nvsim::LoadField(control.cutAfterOps);
    // A loss that has happened wins over a cut still counting down; a negative count means that no
    // cut is set.
    if (nvsim::LoadField(control.dead) != 0)
        std::fprintf(out, "power: lost (every request fails until `nvkeep-sim reboot`)\n");
    else if (cutAfter >= 0)
        std::fprintf(out, "power: on, cut after %d more erase or program operations\n", cutAfter);
    else
        std::fprintf(out, "power: on\n");

    // The table as the flash holds it, read the way the phone reads it.
    std::vector<uint8_t> content = device.flashContent();
    std::fprintf(out, "\npartition table (flash offset 0):\n  #  offset      size        blocks\n");
    for (size_t p = 0; p < 10; ++p) {
        uint32_t offset = Le32(content, 8 * p), size = Le32(content, 8 * p + 4);
        // The last block is inclusive: offset 0x40000 and size 0x20000 in blocks of 0x20000 bytes
        // give 2-2. A size of 0 skips the - 1, which would name the block before or wrap at offset
        // 0.
        std::fprintf(out, "%3zu  0x%08x  %-10u  %u-%u\n", p, offset, size, offset / control.eraseSize,
                     size == 0 ? offset / control.eraseSize : (offset + size - 1) / control.eraseSize);
    }

    std::string bad;
    for (uint32_t b = 0; b < blocks; ++b)
        if (control.faults[b].bad) bad += (bad.empty() ? "" : ", ") + std::to_string(b);
    std::fprintf(out, "\nbad blocks: %s\n", bad.empty() ? "none" : bad.c_str());

    std::fprintf(out, "\nwear%s:\n  block  erases  programs  reads  torn pages\n", allBlocks ? "" : " (blocks used since creation)");
    for (uint32_t b = 0; b < blocks; ++b) {
        const nvsim::BlockCounters &counters = control.counters[b];
        int torn = TornPageCount(control.tornPages[b]);
        bool used = counters.erases || counters.programs || counters.reads || torn;
        if (!used && !allBlocks) continue;
        std::fprintf(out, "  %5u  %6u  %8u  %5u  %d\n", b, counters.erases, counters.programs, counters.reads, torn);
    }
}

}  // namespace nvkeep_sim
