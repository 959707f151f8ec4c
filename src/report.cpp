// SPDX-License-Identifier: MIT
// The store report (NvKeep_Report): the state of the region, the media and
// the lock, judged by the same functions the load and the commits use.
// What only the loading process saw (what each medium gave) is found again
// by every process from the region's records and the media read afresh:
// the region's layout stays that of every release, no second object at a
// fixed path needs trusting, and the report tells the store as it is now
// (a commit since the boot may have mended a copy), not as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "cache.h"
#include "format.h"
#include "log.h"
#include "mtd.h"
#include "nvkeep.h"
#include "owners.h"
#include "block0_journal.h"
#include "partition_table.h"
#include "settings_copies.h"
#include "tiers.h"

namespace nvkeep {
namespace {

// Long beyond an item write, short beside a commit (tens of milliseconds
// on NAND): a writer side held longer is worth reporting.
constexpr int kWriterWaitMs = 200;
constexpr unsigned kCopyCount = sizeof format::kSettingsPartitions / sizeof format::kSettingsPartitions[0];

int SourceOfFailure() {
    return LastFlashFailure() == FlashFailure::kNotPermitted ? NVKEEP_SOURCE_NOT_PERMITTED : NVKEEP_SOURCE_UNREADABLE;
}

bool Erased(const uint8_t *bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] != 0xFF) return false;
    }
    return true;
}

// The region's records as one view: how many of each tier pass their checksum.
void CountItems(NvKeepReport &report, const ItemCopy *copies) {
    NvKeepTierReport *tiers[] = {&report.nvdata, &report.settings, &report.factory};
    const uint32_t ranges[][2] = {{format::kNvdataFirst, format::kNvdataLast},
                                  {format::kSettingsFirst, format::kSettingsLast},
                                  {format::kFactoryFirst, format::kFactoryLast}};
    for (unsigned t = 0; t < 3; ++t) {
        tiers[t]->first = ranges[t][0];
        tiers[t]->end = ranges[t][1];
        tiers[t]->items_read = 0;
        if (copies == nullptr) continue;
        for (uint32_t i = ranges[t][0]; i < ranges[t][1]; ++i) tiers[t]->items_read += IsRecordValid(copies[i].record);
    }
}

void CheckNvdataFile(NvKeepReport &report) {
    Descriptor file(open(kNvdataFilePath, O_RDONLY | O_CLOEXEC));
    if (!file) {
        report.nvdata_file = errno == ENOENT                    ? NVKEEP_SOURCE_MISSING
                             : errno == EACCES || errno == EPERM ? NVKEEP_SOURCE_NOT_PERMITTED
                                                                 : NVKEEP_SOURCE_UNREADABLE;
        return;
    }
    char first[format::kItemRecordSize];
    report.nvdata_file = read(file.get(), first, sizeof first) < 0 ? NVKEEP_SOURCE_UNREADABLE : NVKEEP_SOURCE_SOUND;
}

// One copy as the load judges it. image keeps what the read gave (0xFF
// elsewhere).
void JudgeCopy(unsigned copy, uint8_t *image, NvKeepCopyReport &out) {
    out.partition = format::kSettingsPartitions[copy];
    memset(image, 0xFF, format::kSettingsBlockSize);
    ClearFlashFailure();
    const int read = Flash_Partition_Read(format::kSettingsPartitions[copy], image, format::kSettingsBlockSize);
    const FlashFailure failure = LastFlashFailure();
    if (read != NVKEEP_OK && read != NVKEEP_FLASH_BAD_RECORD && failure != FlashFailure::kEcc) {
        out.state = failure == FlashFailure::kNotPermitted ? NVKEEP_COPY_NOT_PERMITTED : NVKEEP_COPY_UNREADABLE;
        return;
    }
    out.raw_intact = format::RawRegionIntact(image) ? 1 : 0;
    for (uint32_t i = 0; i < kRecordCount; ++i) {
        if (RecordSound(image, i)) continue;
        if (out.damaged_records++ == 0) out.first_damaged = format::kSettingsFirst + i;
    }
    if (failure == FlashFailure::kEcc) {
        out.state = NVKEEP_COPY_ECC_FAILURE;
    } else if (Erased(image, format::kSettingsBlockSize)) {
        out.state = NVKEEP_COPY_ERASED;
    } else if (JudgeSettingsCopy(image, format::kSettingsBlockSize) == CopyState::kWhole) {
        out.state = NVKEEP_COPY_WHOLE;
    } else {
        out.state = out.damaged_records != 0 ? NVKEEP_COPY_DAMAGED_RECORDS : NVKEEP_COPY_RAW_DAMAGED;
    }
}

// The copies and the base a load takes of them (ReadBase, the load's own
// choice). For a composed base, the copies that give it something: each
// record from the first copy where it is sound, the raw region from the
// first where it is intact.
void CheckSettings(NvKeepReport &report) {
    HeapArray<uint8_t> images = Allocate<uint8_t>(size_t{kCopyCount} * format::kSettingsBlockSize);
    report.base = NVKEEP_BASE_UNKNOWN;
    report.base_partition = -1;
    if (!images) return;
    bool permitted = true;
    for (unsigned copy = 0; copy < kCopyCount; ++copy) {
        JudgeCopy(copy, images.get() + copy * format::kSettingsBlockSize, report.copies[copy]);
        permitted = permitted && report.copies[copy].state != NVKEEP_COPY_NOT_PERMITTED;
    }
    if (!permitted) return;
    const uint8_t *whole[kCopyCount] = {};
    for (unsigned copy = 0; copy < kCopyCount; ++copy) {
        if (report.copies[copy].state == NVKEEP_COPY_WHOLE) {
            whole[copy] = images.get() + copy * format::kSettingsBlockSize;
        }
    }
    bool disagree = false;
    format::SettingsCopyTaken(whole, &disagree);
    report.copies_disagree = disagree ? 1 : 0;
    HeapArray<uint8_t> base = Allocate<uint8_t>(format::kSettingsBlockSize);
    if (!base) return;
    const Base taken = ReadBase(base.get());
    if (taken.kind == BaseKind::kWholeCopy) {
        report.base = NVKEEP_BASE_WHOLE_COPY;
        report.base_partition = static_cast<int32_t>(format::kSettingsPartitions[taken.copy]);
        return;
    }
    if (taken.kind == BaseKind::kNone) {
        report.base = NVKEEP_BASE_NONE;
        return;
    }
    report.base = NVKEEP_BASE_COMPOSED;
    for (uint32_t i = 0; i <= kRecordCount; ++i) {
        for (unsigned copy = 0; copy < kCopyCount; ++copy) {
            const uint8_t *image = images.get() + copy * format::kSettingsBlockSize;
            if (i < kRecordCount ? RecordSound(image, i) : format::RawRegionIntact(image)) {
                report.base_sources |= 1u << format::kSettingsPartitions[copy];
                break;
            }
        }
    }
}

void CheckFactory(NvKeepReport &report, uint8_t *block) {
    ClearFlashFailure();
    report.production_mode = -1;
    if (Flash_Partition_Read(format::kFactoryPartition, block, format::kEraseBlockSize) != NVKEEP_OK) {
        report.factory_area = SourceOfFailure();
        return;
    }
    for (uint32_t item = format::kFactoryFirst; item < format::kFactoryLast; ++item) {
        if (format::RecordsValid(block + format::FactoryRecordOffset(item), 1)) continue;
        if (report.factory_damaged_records++ == 0) report.factory_first_damaged = item;
    }
    report.factory_area = report.factory_damaged_records == 0 ? NVKEEP_SOURCE_SOUND : NVKEEP_SOURCE_DAMAGED;
    report.production_mode = format::FactoryAreaOpenIn(block) ? 0 : 1;
}

void CheckJournal(NvKeepReport &report) {
    struct stat entry;
    if (stat(kBlock0JournalPath, &entry) == 0) report.journal = 1;
    else if (errno == EACCES) report.journal = -1;
    else report.journal = stat(kRefusedBlock0JournalPath, &entry) == 0 ? 2 : 0;
}

void CheckTable(NvKeepReport &report) {
    PartitionEntry table[NVKEEP_PARTITION_COUNT] = {};
    ClearFlashFailure();
    if (kelmo_get_partition_table(table) != NVKEEP_OK) {
        report.partition_table = SourceOfFailure();
        return;
    }
    EntryVerdict verdicts[format::kAccessedPartitions];
    CheckPartitionTable(reinterpret_cast<const uint8_t *>(table), sizeof table, verdicts);
    bool sound = true;
    for (uint32_t i = 0; i < format::kAccessedPartitions; ++i) {
        NvKeepPartitionReport &entry = report.partitions[i];
        entry.offset = table[i].offset;
        entry.size = table[i].size;
        entry.accepted = verdicts[i].problem == EntryProblem::kNone ? 1 : 0;
        DescribeEntryProblem(verdicts[i], entry.refused, sizeof entry.refused);
        sound = sound && entry.accepted;
    }
    report.partition_table = sound ? NVKEEP_SOURCE_SOUND : NVKEEP_SOURCE_DAMAGED;
}

// Each variable as the load reads it, against the item it fills: the
// factory area's record where the flash could be read, else the region's.
void CheckBootEnvironment(NvKeepReport &report, const uint8_t *factoryBlock, const ItemCopy *copies) {
    HeapArray<ItemRecord> read = Allocate<ItemRecord>(format::kItemCount);
    if (!read) return;
    memset(read.get(), 0xFF, sizeof(ItemRecord) * format::kItemCount);  // no record checks
    report.boot_environment_read = ReadEnv(read.get()) >= 0 ? 1 : 0;
    const bool fromFlash = report.factory_area == NVKEEP_SOURCE_SOUND || report.factory_area == NVKEEP_SOURCE_DAMAGED;
    for (unsigned row = 0; row < kBootEnvRows; ++row) {
        NvKeepEnvReport &out = report.boot_environment[row];
        const uint32_t item = BootEnvTable[row].dataIndex;
        snprintf(out.variable, sizeof out.variable, "%s", BootEnvTable[row].variable);
        out.item = item;
        ItemRecord stored;
        memset(&stored, 0xFF, sizeof stored);
        if (fromFlash) memcpy(&stored, factoryBlock + format::FactoryRecordOffset(item), sizeof stored);
        else if (copies != nullptr) stored = copies[item].record;
        const bool haveValue = IsRecordValid(read.get()[item]);
        const bool haveItem = IsRecordValid(stored);
        if (haveValue) RetrieveItem(&read.get()[item], out.value, sizeof out.value);
        if (haveItem) RetrieveItem(&stored, out.item_value, sizeof out.item_value);
        out.state = !haveValue                                 ? NVKEEP_ENV_MISSING
                    : !haveItem                                ? NVKEEP_ENV_UNKNOWN
                    : strcmp(out.value, out.item_value) == 0 ? NVKEEP_ENV_SAME
                                                               : NVKEEP_ENV_DIFFERS;
    }
}

// Only the members that fit whole in the caller's size are found.
#define NVKEEP_WANTS(member) (size >= offsetof(NvKeepReport, member) + sizeof(NvKeepReport::member))

void FillReport(NvKeepReport &report, size_t size) {
    const RegionOrigin &origin = OriginOfRegion();
    report.region = origin.origin;
    report.region_problem = origin.problem;
    report.region_errno = origin.error;
    snprintf(report.region_reason, sizeof report.region_reason, "%s", origin.reason);
    report.loaded = RegionLoaded() ? 1 : 0;

    HeapArray<ItemCopy> copies;
    if (HasCache() && (NVKEEP_WANTS(factory) || NVKEEP_WANTS(boot_environment))) {
        uint32_t indexes[format::kItemCount];
        for (uint32_t i = 0; i < format::kItemCount; ++i) indexes[i] = i;
        copies = Allocate<ItemCopy>(format::kItemCount);
        if (copies && !CopyItems(indexes, format::kItemCount, copies.get())) copies.reset();
    }

    // The flash is read with the writer side held where it can be had, so
    // that no commit is halfway through the blocks.
    const bool readsFlash = NVKEEP_WANTS(production_mode);
    WriterProbe writer = {NVKEEP_WRITER_UNKNOWN, 0, false};
    if (NVKEEP_WANTS(writer_waited_ms) || readsFlash) writer = ProbeWriter(kWriterWaitMs);
    report.writer = writer.state;
    report.writer_waited_ms = writer.state == NVKEEP_WRITER_HELD ? writer.waitedMs : 0;

    if (NVKEEP_WANTS(factory)) CountItems(report, copies.get());
    if (NVKEEP_WANTS(nvdata_file)) CheckNvdataFile(report);
    HeapArray<uint8_t> block;
    if (readsFlash) {
        block = Allocate<uint8_t>(format::kEraseBlockSize);
        if (block) {
            CheckFactory(report, block.get());
        } else {
            report.factory_area = NVKEEP_SOURCE_UNREADABLE;
            report.production_mode = -1;
        }
    }
    if (NVKEEP_WANTS(journal)) CheckJournal(report);
    if (NVKEEP_WANTS(swapping)) report.swapping = Flash_Get_Swapping_Flag();
    if (NVKEEP_WANTS(partitions)) CheckTable(report);
    if (NVKEEP_WANTS(base_sources)) CheckSettings(report);  // copies_disagree too: it lies after base_sources
    if (writer.taken) Unlock();
    if (NVKEEP_WANTS(boot_environment) && block) CheckBootEnvironment(report, block.get(), copies.get());
}

#undef NVKEEP_WANTS

}  // namespace
}  // namespace nvkeep

extern "C" int NvKeep_Report(struct NvKeepReport *report, size_t size) {
    nvkeep::CallName call(__func__);
    if (report == nullptr || size == 0) return NVKEEP_ERROR;
    nvkeep::QuietMessages quiet;
    NvKeepReport full;
    memset(&full, 0, sizeof full);
    nvkeep::FillReport(full, size);
    memcpy(report, &full, size < sizeof full ? size : sizeof full);
    if (size > sizeof full) memset(reinterpret_cast<char *>(report) + sizeof full, 0, size - sizeof full);
    return NVKEEP_OK;
}
