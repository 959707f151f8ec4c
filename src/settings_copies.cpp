// SPDX-License-Identifier: MIT
// Choosing among the three settings copies and writing them. On a sound
// device every copy is whole and the first one is taken, as the fixed order
// 4, 5, 6 says; the order only bends when a copy is damaged: a copy with a
// page torn by a power cut may still pass the test of its first records,
// and taking it as a base would carry its damage onto the other copies.
#include "settings_copies.h"

#include "nvkeep.h"
#include "partition_table.h"
#include "settings_block.h"

namespace nvkeep {
namespace {

constexpr int kCopiesWanted = 2;
constexpr unsigned kCopyCount = sizeof kSettingsPartitions / sizeof kSettingsPartitions[0];

}  // namespace

int ReadCopy(uint8_t *image, CopyState wanted, unsigned &skip) {
    for (unsigned copy = 0; copy < kCopyCount; ++copy) {
        if ((skip >> copy) & 1u) continue;
        if (Flash_Partition_Read(kSettingsPartitions[copy], image, kSettingsBlockSize) != NVKEEP_OK) {
            skip |= 1u << copy;
            continue;
        }
        if (JudgeSettingsCopy(image, kSettingsBlockSize) >= wanted) return static_cast<int>(copy);
    }
    return -1;
}

int ReadUsableCopy(uint8_t *image, CopyState fallback) {
    unsigned unreadable = 0;
    const int whole = ReadCopy(image, CopyState::kWhole, unreadable);
    return whole >= 0 ? whole : ReadCopy(image, fallback, unreadable);
}

int WriteCopies(const uint8_t *image, uint32_t len, int base) {
    // The copies are written as a set: a table that misplaces one of them
    // cannot be trusted with the others either.
    if (!WritesStayInside(kSettingsPartitions, kCopyCount)) return kCopiesRefused;
    unsigned order[kCopyCount] = {0, 1, 2};
    if (base == 0) {
        order[0] = 1;
        order[1] = 0;
    }
    int written = 0;
    for (unsigned copy : order) {
        if (Flash_Partition_Write(kSettingsPartitions[copy], image, len) == NVKEEP_OK && ++written == kCopiesWanted) break;
    }
    return written;
}

}  // namespace nvkeep
