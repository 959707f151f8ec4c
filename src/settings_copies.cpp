// SPDX-License-Identifier: MIT
// Choosing among the three settings copies and writing them. On a sound
// device every copy is whole and the first one is taken, as the fixed order
// 4, 5, 6 says; the order only bends when a copy is damaged: a copy with a
// page torn by a power cut may still pass the test of its first records,
// and taking it as a base would carry its damage onto the other copies.
#include "settings_copies.h"

#include <cstring>

#include "log.h"
#include "nvkeep.h"
#include "owners.h"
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

namespace {

// A base made record by record from the copies, one copy at a time in the
// order 4, 5, 6.
struct Composition {
    uint8_t *image = nullptr;
    bool gaveBytes = false, haveRegion = false, haveAnything = false;
    bool haveRecord[kRecordCount] = {};
};

// Takes from one copy's bytes (0xFF where the read gave none) what the
// image does not have yet: the first copy that gave bytes gives them all,
// damaged records included; later copies give each record that is sound
// there and not yet in the image, and an intact region the image lacks.
void Fold(Composition &composition, const uint8_t *bytes, bool gaveBytes) {
    const bool intact = format::RawRegionIntact(bytes);
    if (!composition.gaveBytes && (gaveBytes || intact)) {
        memcpy(composition.image, bytes, kSettingsBlockSize);
        composition.gaveBytes = true;
    } else if (intact && !composition.haveRegion) {
        memcpy(composition.image + kRawChecksumOffset, bytes + kRawChecksumOffset,
               kSettingsBlockSize - kRawChecksumOffset);
    }
    composition.haveRegion = composition.haveRegion || intact;
    composition.haveAnything = composition.haveAnything || intact;
    for (uint32_t i = 0; i < kRecordCount; ++i) {
        if (composition.haveRecord[i] || !RecordSound(bytes, i)) continue;
        memcpy(composition.image + i * kItemRecordSize, bytes + i * kItemRecordSize, kItemRecordSize);
        composition.haveRecord[i] = composition.haveAnything = true;
    }
}

}  // namespace

bool CheckedRecordsWritable(const uint8_t *image) {
    bool sound = true;
    for (uint32_t i = 0; i < kCheckedRecordCount; ++i) {
        if (RecordSound(image, i)) continue;
        const char *name = "";
        NvKeep_IndexToName(kSettingsFirst + i, &name);
        NVLOG_PLAIN("Item %u (%s) is damaged in every settings copy: write it, then commit\n", kSettingsFirst + i, name);
        sound = false;
    }
    return sound;
}

Base ReadBase(uint8_t *image) {
    HeapArray<uint8_t> composed;  // only once a copy is not whole
    Composition composition;
    for (unsigned copy = 0; copy < kCopyCount; ++copy) {
        // Filled first, so that a copy that gave nothing leaves no record
        // and no region that checks.
        memset(image, 0xFF, kSettingsBlockSize);
        const int read = Flash_Partition_Read(kSettingsPartitions[copy], image, kSettingsBlockSize);
        if (read == NVKEEP_OK && JudgeSettingsCopy(image, kSettingsBlockSize) == CopyState::kWhole) {
            return {BaseKind::kWholeCopy, static_cast<int>(copy)};
        }
        // A copy that the partition layer refused (a damaged record among
        // the first ones, an ECC failure) still gives what checks in it.
        if (!composed) {
            composed = Allocate<uint8_t>(kSettingsBlockSize);
            if (composed) memset(composed.get(), 0xFF, kSettingsBlockSize);
            composition.image = composed.get();
        }
        if (composed) Fold(composition, image, read == NVKEEP_OK || read == NVKEEP_FLASH_BAD_RECORD);
    }
    if (!composition.haveAnything) {
        memset(image, 0xFF, kSettingsBlockSize);
        return {BaseKind::kNone, -1};
    }
    memcpy(image, composed.get(), kSettingsBlockSize);
    return {BaseKind::kComposed, -1};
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
