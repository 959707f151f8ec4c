// SPDX-License-Identifier: MIT
// NvKeep_Repair: gives the store back the redundancy it was built with.
// Each settings copy that is not whole is written once with the base that
// a load takes (settings_copies.h), and a block 0 that a load reads from
// its journal is written back from it. The region is not touched: its
// records and dirty bits stay as they are.
//
// Power cuts: a whole base copy is never written. Without one the base is
// composed from the copies, and the copy being written gives up what it
// held until its program ends; so the copies are written in an order where
// each one, when its turn comes, holds nothing of the base that another
// copy does not hold as well (a copy that gives the base nothing, first).
// Once one copy has taken the base it is whole, and a load takes it.
#include <unistd.h>

#include <cstring>

#include "block0_journal.h"
#include "cache.h"
#include "log.h"
#include "nvkeep.h"
#include "owners.h"
#include "partition_table.h"
#include "format.h"
#include "settings_copies.h"

namespace nvkeep {
namespace {

constexpr const char *kLogUnit = "repair";
constexpr unsigned kCopyCount = sizeof format::kSettingsPartitions / sizeof format::kSettingsPartitions[0];

uint32_t CopyBit(unsigned copy) { return 1u << format::kSettingsPartitions[copy]; }

// One copy as the flash gives it (0xFF where the read gave nothing).
struct Copy {
    HeapArray<uint8_t> bytes;
    int read = NVKEEP_ERROR;  // what Flash_Partition_Read returned
    bool whole = false;
    bool holdsBase = false;  // the whole copy the base is, or a copy that has taken it
};

bool ReadCopyBytes(unsigned copy, Copy &into) {
    into.bytes = Allocate<uint8_t>(format::kSettingsBlockSize);
    if (!into.bytes) return false;
    memset(into.bytes.get(), 0xFF, format::kSettingsBlockSize);
    into.read = Flash_Partition_Read(format::kSettingsPartitions[copy], into.bytes.get(), format::kSettingsBlockSize);
    into.whole = into.read == NVKEEP_OK && JudgeSettingsCopy(into.bytes.get(), format::kSettingsBlockSize) == CopyState::kWhole;
    return true;
}

bool SameRecord(const uint8_t *a, const uint8_t *b, uint32_t position) {
    return memcmp(a + position * format::kItemRecordSize, b + position * format::kItemRecordSize,
                  format::kItemRecordSize) == 0;
}

bool SameRegion(const uint8_t *a, const uint8_t *b) {
    return memcmp(a + format::kRawChecksumOffset, b + format::kRawChecksumOffset,
                  format::kSettingsBlockSize - format::kRawChecksumOffset) == 0;
}

// Whether the base keeps a piece (a record, or the raw region) while `copy`
// is torn: some other copy holds it as the base has it, and none holds a
// sound piece that differs (which a load could take in its place). While a
// whole copy holds the base, a load takes it and nothing else counts.
template <typename Sound, typename Same>
bool KeptWithout(const Copy *copies, unsigned copy, const uint8_t *base, Sound sound, Same same) {
    for (unsigned other = 0; other < kCopyCount; ++other) {
        if (other != copy && copies[other].holdsBase) return true;
    }
    bool held = false;
    for (unsigned other = 0; other < kCopyCount; ++other) {
        if (other == copy || !sound(copies[other].bytes.get())) continue;
        if (!same(copies[other].bytes.get(), base)) return false;
        held = true;
    }
    return held;
}

// Whether a piece of the base came from `copy` (it holds it as the base has it).
template <typename Sound, typename Same>
bool Gives(const Copy &copy, const uint8_t *base, Sound sound, Same same) {
    return sound(copy.bytes.get()) && same(copy.bytes.get(), base);
}

// Whether a cut in the write of `copy` leaves every piece of the base to a
// load: the copy gives the base nothing, or all it gives is held alike by
// the other copies.
bool SafeToWrite(const Copy *copies, unsigned copy, const uint8_t *base) {
    bool givesNothing = true, keptElsewhere = true;
    for (uint32_t i = 0; i < kRecordCount; ++i) {
        if (!RecordSound(base, i)) continue;
        auto sound = [i](const uint8_t *bytes) { return RecordSound(bytes, i); };
        auto same = [i](const uint8_t *a, const uint8_t *b) { return SameRecord(a, b, i); };
        givesNothing = givesNothing && !Gives(copies[copy], base, sound, same);
        keptElsewhere = keptElsewhere && KeptWithout(copies, copy, base, sound, same);
    }
    if (format::RawRegionIntact(base)) {
        auto sound = [](const uint8_t *bytes) { return format::RawRegionIntact(bytes); };
        givesNothing = givesNothing && !Gives(copies[copy], base, sound, SameRegion);
        keptElsewhere = keptElsewhere && KeptWithout(copies, copy, base, sound, SameRegion);
    }
    return givesNothing || keptElsewhere;
}

// The next copy to write: the first, in the order 4, 5, 6, that is not
// whole, not yet written and safe to write; else the first not whole and
// not yet written (no order keeps everything then: a cut in its write costs
// what only it holds). -1 when none is left.
int NextCopy(const Copy *copies, const uint8_t *base, const bool *tried) {
    int fallback = -1;
    for (unsigned copy = 0; copy < kCopyCount; ++copy) {
        if (copies[copy].whole || tried[copy]) continue;
        if (SafeToWrite(copies, copy, base)) return static_cast<int>(copy);
        if (fallback < 0) fallback = static_cast<int>(copy);
    }
    if (fallback >= 0) {
        NVLOG_PLAIN("Every settings copy holds records that no other copy holds: a power cut now would lose them\n");
    }
    return fallback;
}

// Rewrites the copies that are not whole; the bits of those rewritten and
// of those left. False without memory.
bool RepairSettingsLocked(uint32_t &rewritten, uint32_t &notWhole) {
    Copy copies[kCopyCount];
    for (unsigned copy = 0; copy < kCopyCount; ++copy) {
        if (!ReadCopyBytes(copy, copies[copy])) return false;
    }
    bool allWhole = true;
    for (const Copy &copy : copies) allWhole = allWhole && copy.whole;
    if (allWhole) return true;

    HeapArray<uint8_t> base = Allocate<uint8_t>(format::kSettingsBlockSize);
    if (!base) return false;
    // The base from the reads above, before anything is written.
    CopyReads given;
    for (unsigned copy = 0; copy < kCopyCount; ++copy) {
        given.bytes[copy] = copies[copy].bytes.get();
        given.result[copy] = copies[copy].read;
    }
    const Base chosen = ReadBase(base.get(), &given);
    bool tried[kCopyCount] = {};
    if (chosen.kind == BaseKind::kWholeCopy) copies[chosen.copy].holdsBase = true;
    if (chosen.kind == BaseKind::kNone) {
        NVLOG_PLAIN("No settings copy holds a sound record or raw region: write the items 100..162, then commit\n");
    } else if (CheckedRecordsWritable(base.get()) && WritesStayInside(format::kSettingsPartitions, kCopyCount)) {
        // A base that a load would refuse (damaged checked records, each
        // reported above) is not written: the items must be written anew.
        for (int copy; (copy = NextCopy(copies, base.get(), tried)) >= 0;) {
            tried[copy] = true;
            const uint32_t partition = format::kSettingsPartitions[copy];
            if (Flash_Partition_Write(partition, base.get(), format::kSettingsBlockSize) == NVKEEP_OK) {
                copies[copy].holdsBase = true;
            } else {
                // A failed write may have erased it.
                memset(copies[copy].bytes.get(), 0xFF, format::kSettingsBlockSize);
            }
        }
    }
    // What the copies written hold now, as a load would judge them.
    for (unsigned copy = 0; copy < kCopyCount; ++copy) {
        if (copies[copy].whole) continue;
        if (tried[copy] && !ReadCopyBytes(copy, copies[copy])) return false;
        const uint32_t partition = format::kSettingsPartitions[copy];
        if (copies[copy].whole) {
            rewritten |= CopyBit(copy);
            NVLOG_PLAIN("Repaired the settings copy in partition %u\n", partition);
        } else {
            notWhole |= CopyBit(copy);
            NVLOG_PLAIN("The settings copy in partition %u is still not whole\n", partition);
        }
    }
    return true;
}

int32_t Block0Result(Block0Repair repair) {
    switch (repair) {
        case Block0Repair::kNoCut: return NVKEEP_BLOCK0_WHOLE;
        case Block0Repair::kWrittenBack: return NVKEEP_BLOCK0_WRITTEN_BACK;
        case Block0Repair::kCutKept: break;
    }
    NVLOG_PLAIN("block 0 is still read from %s\n", kBlock0JournalPath);
    return NVKEEP_BLOCK0_CUT;
}

// The fields of the report that fit in the caller's size.
void FillReport(NvKeepRepairReport *report, const NvKeepRepairReport &result) {
    if (report == nullptr || report->size <= sizeof report->size) return;
    const size_t size = report->size < sizeof *report ? report->size : sizeof *report;
    memcpy(reinterpret_cast<uint8_t *>(report) + sizeof report->size,
           reinterpret_cast<const uint8_t *>(&result) + sizeof result.size, size - sizeof report->size);
}

}  // namespace
}  // namespace nvkeep

using namespace nvkeep;

extern "C" int NvKeep_Repair(NvKeepRepairReport *report) {
    NVKEEP_CALL();
    if (geteuid() != 0) {
        NVLOG("Not root, cannot repair\n");
        return NVKEEP_REPAIR_ERROR;
    }
    CacheLock lock(CacheLock::kWrite, CacheLock::kNeedsCache);
    if (!lock.Held()) return NVKEEP_REPAIR_ERROR;
    NvKeepRepairReport result = {};
    result.size = sizeof result;
    result.block0 = Block0Result(RepairBlock0());
    if (!RepairSettingsLocked(result.rewritten, result.notWhole)) {
        NVLOG("No memory for the settings copies\n");
        return NVKEEP_REPAIR_ERROR;
    }
    FillReport(report, result);
    const bool sound = result.notWhole == 0 && result.block0 != NVKEEP_BLOCK0_CUT;
    return sound ? NVKEEP_REPAIR_OK : NVKEEP_REPAIR_DEGRADED;
}
