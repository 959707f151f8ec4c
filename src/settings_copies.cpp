// SPDX-License-Identifier: MIT
// Choosing among the three settings copies and writing them. On a sound
// device every copy is whole and the first one is taken, as the fixed order
// 4, 5, 6 says; the order only bends when a copy is damaged or worn: a copy
// with a page torn by a power cut may still pass the test of its first
// records, and taking it as a base would carry its damage onto the other
// copies; a copy that can no longer be erased keeps an old image whole,
// and the two copies that agree on the new one outvote it.
#include "settings_copies.h"

#include <cstring>

#include "log.h"
#include "mtd.h"
#include "nvkeep.h"
#include "owners.h"
#include "partition_table.h"
#include "format.h"

namespace nvkeep {
namespace {

constexpr int kCopiesWanted = 2;
constexpr unsigned kCopyCount = format::kSettingsCopies;

}  // namespace

int ReadCopy(uint8_t *image, CopyState wanted, unsigned &skip) {
    for (unsigned copy = 0; copy < kCopyCount; ++copy) {
        if ((skip >> copy) & 1u) continue;
        if (Flash_Partition_Read(format::kSettingsPartitions[copy], image, format::kSettingsBlockSize) != NVKEEP_OK) {
            skip |= 1u << copy;
            continue;
        }
        if (JudgeSettingsCopy(image, format::kSettingsBlockSize) >= wanted) return static_cast<int>(copy);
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
// image does not have yet: each record that is sound there, an intact
// region. The first copy that gave bytes also fills the rest: the bytes
// between records and region, and damaged records and a damaged region
// where no copy before it had sound ones (a later copy's sound ones still
// replace those).
void Fold(Composition &composition, const uint8_t *bytes, bool gaveBytes) {
    const bool intact = format::RawRegionIntact(bytes);
    const uint32_t recordsEnd = kRecordCount * format::kItemRecordSize;
    const bool first = !composition.gaveBytes && (gaveBytes || intact);
    if (first) {
        memcpy(composition.image + recordsEnd, bytes + recordsEnd, format::kRawChecksumOffset - recordsEnd);
        for (uint32_t i = 0; i < kRecordCount; ++i) {
            if (!composition.haveRecord[i]) {
                memcpy(composition.image + i * format::kItemRecordSize, bytes + i * format::kItemRecordSize,
                       format::kItemRecordSize);
            }
        }
        composition.gaveBytes = true;
    }
    if (!composition.haveRegion && (first || intact)) {
        memcpy(composition.image + format::kRawChecksumOffset, bytes + format::kRawChecksumOffset,
               format::kSettingsBlockSize - format::kRawChecksumOffset);
    }
    composition.haveRegion = composition.haveRegion || intact;
    composition.haveAnything = composition.haveAnything || intact;
    for (uint32_t i = 0; i < kRecordCount; ++i) {
        if (composition.haveRecord[i] || !RecordSound(bytes, i)) continue;
        memcpy(composition.image + i * format::kItemRecordSize, bytes + i * format::kItemRecordSize,
               format::kItemRecordSize);
        composition.haveRecord[i] = composition.haveAnything = true;
    }
}

}  // namespace

bool CheckedRecordsWritable(const uint8_t *image) {
    bool sound = true;
    for (uint32_t i = 0; i < kCheckedRecordCount; ++i) {
        if (RecordSound(image, i)) continue;
        const char *name = "";
        NvKeep_IndexToName(format::kSettingsFirst + i, &name);
        NVLOG_PLAIN("Item %u (%s) is damaged in every settings copy: write it, then commit\n", format::kSettingsFirst + i,
                    name);
        sound = false;
    }
    return sound;
}

Base ReadBase(uint8_t *image, const CopyReads *given) {
    // The first whole copy stays in image; later ones are read beside it,
    // to find the first that another agrees with.
    HeapArray<uint8_t> later[kCopyCount];
    const uint8_t *whole[kCopyCount] = {};
    int firstWhole = -1;
    HeapArray<uint8_t> composed;  // only while no copy is whole
    Composition composition;
    unsigned unread = 0;
    for (unsigned copy = 0; copy < kCopyCount; ++copy) {
        uint8_t *bytes = image;
        if (firstWhole >= 0) {
            later[copy] = Allocate<uint8_t>(format::kSettingsBlockSize);
            if (!later[copy]) break;  // the first whole copy serves
            bytes = later[copy].get();
        }
        // Filled first, so that a copy that gave nothing leaves no record
        // and no region that checks.
        int read;
        if (given != nullptr) {
            memcpy(bytes, given->bytes[copy], format::kSettingsBlockSize);
            read = given->result[copy];
        } else {
            memset(bytes, 0xFF, format::kSettingsBlockSize);
            read = Flash_Partition_Read(format::kSettingsPartitions[copy], bytes, format::kSettingsBlockSize);
        }
        if (read != NVKEEP_OK) unread |= 1u << copy;
        if (read == NVKEEP_OK && JudgeSettingsCopy(bytes, format::kSettingsBlockSize) == CopyState::kWhole) {
            whole[copy] = bytes;
            if (firstWhole < 0) firstWhole = static_cast<int>(copy);
            // The first copy that this one agrees with is taken: no copy
            // before it has a partner, and none after it could come first.
            for (unsigned earlier = 0; earlier < copy; ++earlier) {
                if (whole[earlier] == nullptr || !format::SettingsCopiesAgree(whole[earlier], bytes)) continue;
                if (whole[earlier] != image) memcpy(image, whole[earlier], format::kSettingsBlockSize);
                return {BaseKind::kWholeCopy, static_cast<int>(earlier), unread};
            }
            continue;
        }
        if (firstWhole >= 0) continue;
        // A copy that the partition layer refused (a damaged record among
        // the first ones, an ECC failure) still gives what checks in it.
        if (!composed) {
            composed = Allocate<uint8_t>(format::kSettingsBlockSize);
            if (composed) memset(composed.get(), 0xFF, format::kSettingsBlockSize);
            composition.image = composed.get();
        }
        if (composed) Fold(composition, bytes, read == NVKEEP_OK || read == NVKEEP_FLASH_BAD_RECORD);
    }
    // No two whole copies agree: the first whole one, which image holds.
    if (firstWhole >= 0) return {BaseKind::kWholeCopy, firstWhole, unread};
    if (!composition.haveAnything) {
        memset(image, 0xFF, format::kSettingsBlockSize);
        return {BaseKind::kNone, -1, unread};
    }
    memcpy(image, composed.get(), format::kSettingsBlockSize);
    return {BaseKind::kComposed, -1, unread};
}

CopyAgreement ReadCopyAgreement() {
    HeapArray<uint8_t> images[kCopyCount];
    const uint8_t *whole[kCopyCount] = {};
    for (unsigned copy = 0; copy < kCopyCount; ++copy) {
        images[copy] = Allocate<uint8_t>(format::kSettingsBlockSize);
        if (!images[copy]) return {-1, false};
        if (Flash_Partition_Read(format::kSettingsPartitions[copy], images[copy].get(), format::kSettingsBlockSize) ==
                NVKEEP_OK &&
            JudgeSettingsCopy(images[copy].get(), format::kSettingsBlockSize) == CopyState::kWhole) {
            whole[copy] = images[copy].get();
        }
    }
    CopyAgreement agreement{-1, false};
    agreement.taken = format::SettingsCopyTaken(whole, &agreement.disagree);
    return agreement;
}

namespace {

// Whether a load now takes what image holds.
bool LoadTakes(const uint8_t *image) {
    HeapArray<uint8_t> loaded = Allocate<uint8_t>(format::kSettingsBlockSize);
    return loaded && ReadBase(loaded.get()).kind != BaseKind::kNone && format::SettingsCopiesAgree(loaded.get(), image);
}

}  // namespace

int WriteCopies(const uint8_t *image, uint32_t len, int base) {
    // The copies are written as a set: a table that misplaces one of them
    // cannot be trusted with the others either.
    if (!WritesStayInside(format::kSettingsPartitions, kCopyCount)) return kCopiesRefused;
    unsigned order[kCopyCount] = {0, 1, 2};
    if (base == 0) {
        order[0] = 1;
        order[1] = 0;
    }
    int written = 0;
    unsigned notErased = 0;
    auto write = [&](unsigned copy) {
        const int result = Flash_Partition_Write(format::kSettingsPartitions[copy], image, len);
        if (result == NVKEEP_FLASH_ERASE_FAILED || result == NVKEEP_FLASH_BAD_BLOCK) notErased |= 1u << copy;
        return result == NVKEEP_OK && ++written == kCopiesWanted;
    };
    // The base is erased only after another copy took the image, or last:
    // while every other write fails, it still holds the sound image.
    bool baseLeft = false;
    for (unsigned copy : order) {
        if (static_cast<int>(copy) == base && written == 0) {
            baseLeft = true;
        } else if (write(copy)) {
            break;
        }
    }
    if (baseLeft && written < kCopiesWanted) write(static_cast<unsigned>(base));
    // A copy that was not erased (its erase, unlock or bad-block test
    // failed) still holds an older image whole, which a later load could
    // take (ahead of a single new copy, or when one of two new copies fails
    // to read). Once a copy holds the new image, the old one's first page is
    // programmed to zeros; before that it is the last sound image and stays.
    // (A block marked bad cannot be read anyway; programming it may fail.)
    for (unsigned copy = 0; written > 0 && copy < kCopyCount; ++copy) {
        if ((notErased >> copy) & 1u) SpoilBlock(PartitionEntries()[format::kSettingsPartitions[copy]].offset);
    }
    // One copy alone counts only when a load takes it.
    if (written > 0 && written < kCopiesWanted && !LoadTakes(image)) return 0;
    return written;
}

}  // namespace nvkeep
