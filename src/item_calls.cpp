// SPDX-License-Identifier: MIT
// The exported item calls: argument checks, the cache lock for each call,
// and the item operations of the cache; the commit writes to the tiers
// (load_commit.h).
#include "nvkeep.h"

#include "cache.h"
#include "load_commit.h"
#include "log.h"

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
    if (dataIndex >= format::kItemCount) {
        NVLOG_AS(caller, "Index %u is out of range\n", dataIndex);
        return false;
    }
    return true;
}

// The cancel step: nothing to undo yet, changes stay for the next commit.
void DoCancelLocked() { NVLOG("Not implemented yet!\n"); }

}  // namespace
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
    if (dataIndex >= format::kItemCount) {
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
