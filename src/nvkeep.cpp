// SPDX-License-Identifier: MIT
// The exported item calls, the loader that fills a new cache from the tiers,
// and the commit that writes every dirty range back to its tier.
#include "nvkeep.h"

#include <cstring>

#include "cache.h"
#include "log.h"
#include "owners.h"
#include "tiers.h"

namespace nvkeep {
namespace {

constexpr const char *kLogUnit = "nvkeep";
constexpr uint32_t kRebuildKelmoFsItem = 114;  // NVKEEP_REBUILD_KELMOFS

// The argument checks of the item writes, before any lock is taken; the
// reports carry the caller's name.
bool WriteArgumentsValid(uint32_t dataIndex, const char *data, const char *caller) {
    if (data == nullptr) {
        NVLOG_AS(caller, "Value of data is NULL\n");
        return false;
    }
    if (dataIndex >= kItemCount) {
        NVLOG_AS(caller, "Index %u is out of range\n", dataIndex);
        return false;
    }
    return true;
}

// The cancel step: nothing to undo yet, changes stay for the next commit.
void DoCancelLocked() { NVLOG("Not implemented yet!\n"); }

// Fills the new cache; runs in the creating process with the writer side
// held and the region marked as changing (readers wait for it). Every tier
// is read whatever the ones before it gave, so that one tier's trouble
// costs only its own items; the result still tells that the nvdata file or
// the boot environment failed.
int LoadCache() {
    ItemRecord *items = CacheItems();
    const bool nvdataRead = ReadNvdata(items, kNvdataFirst, kNvdataLast) >= 0;
    const bool envRead = ReadEnv(items) >= 0;
    ReadFlashItems(items, kSettingsFirst, kSettingsLast);
    ReadFactoryItems(items, kFactoryFirst, kFactoryLast);
    return nvdataRead && envRead ? NVKEEP_OK : NVKEEP_ERROR;
}

// Records that a process left half written when it died in its change:
// each is read again from its medium; one of an item that no medium holds
// (or whose medium cannot give it) is reported. Dirty bits stay as they are.
void RepairRecords(const uint32_t *damaged, uint32_t count) {
    HeapArray<ItemRecord> media = Allocate<ItemRecord>(kItemCount);
    if (!media) return;
    memset(media.get(), 0, kItemCount * sizeof(ItemRecord));
    const auto any = [&](uint32_t first, uint32_t last) {
        for (uint32_t i = 0; i < count; ++i) {
            if (damaged[i] >= first && damaged[i] < last) return true;
        }
        return false;
    };
    if (any(kNvdataFirst, kNvdataLast)) ReadNvdata(media.get(), kNvdataFirst, kNvdataLast);
    if (any(kSettingsFirst, kSettingsLast)) ReadFlashItems(media.get(), kSettingsFirst, kSettingsLast);
    if (any(kFactoryFirst, kFactoryLast)) ReadFactoryItems(media.get(), kFactoryFirst, kFactoryLast);
    ItemRecord *items = CacheItems();
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t item = damaged[i];
        if (IsRecordValid(media[item])) {
            StoreRecordLocked(&items[item], media[item]);
            NVLOG("Item %u was left half written by a process that died: read it again from its medium\n", item);
        } else {
            NVLOG("Item %u was left half written by a process that died and cannot be read again: write it\n",
                  item);
        }
    }
}

__attribute__((constructor)) void InitLibrary() {
    CallName call("load");
    UseLoadMessageHandler(true);
    OpenCache(LoadCache, RepairRecords);
    UseLoadMessageHandler(false);
}

}  // namespace

// Writes each dirty range to its tier, factory area first, nvdata file last;
// a range stays dirty until its tier reports success. Gives the code of the
// last range that failed, or NVKEEP_OK.
int DoCommitLocked() {
    ItemRecord *items = CacheItems();
    int result = NVKEEP_OK;
    if (IsRangeDirty(kFactoryFirst, kFactoryLast)) {
        int rc = WriteFactoryItems(items, kFactoryFirst, kFactoryLast);
        if (rc == NVKEEP_OK) ClearDirtyRange(kFactoryFirst, kFactoryLast);
        else result = rc;
    }
    if (IsRangeDirty(kSettingsFirst, kSettingsLast)) {
        int rc = WriteFlashItems(items, kSettingsFirst, kSettingsLast);
        if (rc == NVKEEP_OK) ClearDirtyRange(kSettingsFirst, kSettingsLast);
        else result = rc;
    }
    if (IsRangeDirty(kNvdataFirst, kNvdataLast)) {
        int rc = WriteNvdata(items, kNvdataFirst, kNvdataLast);
        if (rc == NVKEEP_OK) ClearDirtyRange(kNvdataFirst, kNvdataLast);
        else result = rc;
    }
    return result;
}

}  // namespace nvkeep

using namespace nvkeep;

extern "C" {

// The hottest call of the library: the lock calls, the record's checksum and
// the copy are inlined into it, which saves their calls and lets the
// checksum loops unfold for the 28 text bytes.
__attribute__((flatten)) int NvKeep_Read(uint32_t dataIndex, char *buffer, uint32_t size) {
    NVKEEP_CALL();
    if (buffer == nullptr) {
        NVLOG("Value of buffer is NULL\n");
        return NVKEEP_ERROR;
    }
    if (dataIndex >= kItemCount) {
        NVLOG("Index %u is out of range\n", dataIndex);
        if (size != 0) buffer[0] = '\0';
        return NVKEEP_ERROR;
    }
    CacheLock lock(CacheLock::kRead);
    int dirty = 0;
    const int result = lock.Failed() ? NVKEEP_ERROR : ReadCache(dataIndex, buffer, size, &dirty);
    if (result != NVKEEP_OK) {
        if (size != 0) buffer[0] = '\0';
        return result;
    }
    return dirty ? NVKEEP_UNCOMMITTED : NVKEEP_OK;
}

int NvKeep_Write(uint32_t dataIndex, const char *data) {
    NVKEEP_CALL();
    if (!WriteArgumentsValid(dataIndex, data, __func__)) return NVKEEP_ERROR;
    CacheLock lock(CacheLock::kWrite);
    if (lock.Failed()) return NVKEEP_ERROR;
    return WriteCache(dataIndex, data);
}

int NvKeep_StartUpdate(void) {
    NVKEEP_CALL();
    CacheLock lock(CacheLock::kWrite);
    return NVKEEP_OK;
}

int NvKeep_Cancel(void) {
    NVKEEP_CALL();
    CacheLock lock(CacheLock::kWrite);
    DoCancelLocked();
    return NVKEEP_ERROR;
}

int NvKeep_Commit(void) {
    NVKEEP_CALL();
    CacheLock lock(CacheLock::kWrite);
    // Without a region (or its lock) there is nothing to test or write.
    if (!lock.Held()) return NVKEEP_ERROR;
    return DoCommitLocked();
}

int NvKeep_WriteCommit(uint32_t dataIndex, const char *data) {
    NVKEEP_CALL();
    if (!WriteArgumentsValid(dataIndex, data, __func__)) return NVKEEP_ERROR;
    CacheLock lock(CacheLock::kWrite);
    if (lock.Failed()) return NVKEEP_ERROR;
    int result = WriteCache(dataIndex, data);
    if (result == NVKEEP_OK) return DoCommitLocked();
    DoCancelLocked();
    return result;
}

int NvKeep_Clear_KelmoFS(void) {
    NVKEEP_CALL();
    return NvKeep_WriteCommit(kRebuildKelmoFsItem, "1");
}

}  // extern "C"
