/*
 * libnvkeep: configuration and identity items of the desk telephone, kept in
 * one shared-memory region for every process and persisted to the nvdata
 * file, the settings blocks and the factory area of the flash; access to the
 * flash partitions; questions about the installed software.
 *
 * Every call returns 0 on success and a negative number on failure (see each
 * call). Failures are also reported on standard output.
 */
#ifndef NVKEEP_H
#define NVKEEP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define NVKEEP_API __attribute__((visibility("default")))
#else
#define NVKEEP_API
#endif

/* Item indexes run from 0 to NVKEEP_ITEM_COUNT - 1. */
#define NVKEEP_ITEM_COUNT 297u
/* An item holds a text of at most this many characters. */
#define NVKEEP_ITEM_TEXT_MAX 27u
/* Size of the raw settings region in bytes. */
#define NVKEEP_RAW_REGION_SIZE 114656u
/* Number of entries in the flash partition table. */
#define NVKEEP_PARTITION_COUNT 10

/* ---- Item access ---- */

/* Copies the text of item dataIndex into buffer (28 bytes always suffice).
 * 0: committed item, 1: item changed and not yet committed, -1: failure. */
NVKEEP_API int NvKeep_Read(uint32_t dataIndex, char *buffer, uint32_t size);
/* Stores a text of at most 27 characters in the shared cache (root only). */
NVKEEP_API int NvKeep_Write(uint32_t dataIndex, const char *data);
/* Waits until no other process holds the cache; always 0. */
NVKEEP_API int NvKeep_StartUpdate(void);
/* Not implemented: changes nothing and returns -1. */
NVKEEP_API int NvKeep_Cancel(void);

/* ---- Item catalogue ---- */

NVKEEP_API int NvKeep_IndexToName(uint32_t dataIndex, const char **name);
NVKEEP_API int NvKeep_NameToIndex(const char *name, uint32_t *dataIndex);
/* Calls callback for every named item; stops with -1 when it returns non-zero. */
NVKEEP_API int NvKeep_DoForEach(int (*callback)(uint32_t dataIndex, const char *name));

/* ---- Commit ---- */

NVKEEP_API int NvKeep_Commit(void);
NVKEEP_API int NvKeep_WriteCommit(uint32_t dataIndex, const char *data);
NVKEEP_API int NvKeep_Clear_KelmoFS(void);

/* ---- Binary values over runs of items ---- */

NVKEEP_API int NvKeep_Write_Buffer(const void *data, uint32_t length, uint32_t base);
NVKEEP_API int NvKeep_Read_Buffer(void *output, uint32_t length, uint32_t base);

/* ---- Nvdata file ---- */

NVKEEP_API int NvKeep_Clear_Nvdata(void);

/* ---- Raw settings region ---- */

NVKEEP_API int NvKeep_Raw_Read(uint32_t offset, uint32_t size, void *buffer);
/* 0 written; -1 no copy written; -2 null buffer; -3 invalid range; -4 no
 * memory; -5 written, but no copy had an intact region, so the bytes outside
 * the range were carried over from a damaged one (a write of the whole
 * region never gives -5). */
NVKEEP_API int NvKeep_Raw_Write_Commit(uint32_t offset, uint32_t size, const void *buffer);

/* ---- Flash partitions ---- */

/* One entry of the partition table at flash offset 0 (little-endian). */
typedef struct PartitionEntry {
    uint32_t offset; /* byte offset of the partition's first erase block */
    uint32_t size;   /* size of the partition in bytes */
} PartitionEntry;

NVKEEP_API int kelmo_read_partition(void);
/* Copies the ten entries (80 bytes) into destination, also after a failed load. */
NVKEEP_API int kelmo_get_partition_table(PartitionEntry *destination);
NVKEEP_API int kelmo_init_partition(void);
NVKEEP_API int kelmo_show_partition(void);

NVKEEP_API int Flash_Partition_Read(uint32_t partition, void *buf, uint32_t len);
NVKEEP_API int Flash_Partition_Write(uint32_t partition, const void *buf, uint32_t len);

/* ---- Software identity ---- */

NVKEEP_API int Flash_MetaData_Read(int image, void *output, uint32_t size);
NVKEEP_API int Flash_GetSoftwareVersionRaw(int componentType, char *output, uint32_t size);
NVKEEP_API int Flash_GetSoftwareVersion(int componentType, char *output, uint32_t size);
NVKEEP_API int Flash_Set_Swapping_Flag(void);
NVKEEP_API int Flash_Get_Swapping_Flag(void);
/* type 3: running root file system, 4: inactive pair's. 1 SIP, 2 H.323, 0 none. */
NVKEEP_API int Flash_GetApplicationType(int type, int unused);

#ifdef __cplusplus
}
#endif

#endif /* NVKEEP_H */
