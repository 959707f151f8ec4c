/* SPDX-License-Identifier: MIT */
/*
 * libnvkeep: configuration and identity items of the desk telephone, kept in
 * one shared-memory region for every process and persisted to the nvdata
 * file, the settings blocks and the factory area of the flash; access to the
 * flash partitions; questions about the installed software.
 *
 * Results: every call returns NVKEEP_OK (0) on success and a negative
 * number on failure, mostly NVKEEP_ERROR (-1); the comment of each call
 * lists its results and names the enum type of its family (Results
 * below). Nothing is thrown and no call ends the process.
 *
 * Messages: every failure is also reported on standard output as it
 * happens. The item calls print "libnvkeep (line L of FUNCTION in FILE): "
 * before each message; the flash and software identity calls print plain
 * lines. There is no other log channel; a process may take them through
 * a handler instead (NvKeep_SetMessageHandler, extension 1 below).
 *
 * Lock: the cache lock's contract is stated once, in doc/design.md ("The
 * lock"); each call's "Lock:" line says what that call holds. Without the
 * shared region (refused, see doc/design.md, or no room for it in /dev/shm)
 * every item call fails after "No cache".
 *
 * Items: an item is a text of at most NVKEEP_ITEM_TEXT_MAX characters,
 * addressed by its dataIndex (0 .. NVKEEP_ITEM_COUNT - 1) or by its name.
 * Items 0..25 live in the nvdata file, 100..162 in the settings blocks,
 * 200..296 in the factory area; the others only in the shared region.
 * Writing items needs the effective user root.
 */
#ifndef NVKEEP_H
#define NVKEEP_H

#include <stdint.h>

/* Version of the library this header belongs to (also its file names,
 * nvkeep.pc and the CMake package). */
#define NVKEEP_VERSION_MAJOR 1
#define NVKEEP_VERSION_MINOR 0
#define NVKEEP_VERSION_PATCH 0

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

/* ---- Results ---- */

/*
 * Every call returns NVKEEP_OK on success and a negative code on failure,
 * NVKEEP_ERROR unless its comment says otherwise. The other codes mean what
 * the call that returned them says, and codes of different calls share
 * values, so each family of calls has an enum type of its own, named in
 * the comment of each call. The calls return int; a caller converts the
 * result to the family's type for a switch that the compiler checks:
 *     switch ((enum NvKeepRawResult)NvKeep_Raw_Read(0, n, buffer)) {
 *     case NVKEEP_OK: ...
 *     case NVKEEP_RAW_BAD_RANGE: ...
 * Every type also names 0 and -1 (NVKEEP_RAW_OK, NVKEEP_RAW_ERROR, ...), so
 * that NVKEEP_OK and NVKEEP_ERROR are among its values. Within a type,
 * names of one value (the -2 of the commit) are one case.
 */
#define NVKEEP_OK 0
#define NVKEEP_ERROR (-1)

/* The item calls, the catalogue, NvKeep_Clear_Nvdata, the partition table
 * calls and every other call whose comment names no type of its own. */
enum NvKeepResult {
    NVKEEP_RESULT_OK = NVKEEP_OK,
    NVKEEP_RESULT_ERROR = NVKEEP_ERROR,
    /* NvKeep_Read: the text was read; the item was changed in the cache and
     * is not yet committed. */
    NVKEEP_UNCOMMITTED = 1
};

/* NvKeep_Commit, NvKeep_WriteCommit, NvKeep_Clear_KelmoFS: a commit gives
 * the code of the last tier that failed, in the order factory area,
 * settings blocks, nvdata file. NVKEEP_ERROR from the factory area also
 * means that production mode refused the write. NvKeep_Write_Buffer has
 * its own -2. */
enum NvKeepCommitResult {
    NVKEEP_COMMIT_OK = NVKEEP_OK,
    NVKEEP_COMMIT_ERROR = NVKEEP_ERROR,
    NVKEEP_FACTORY_WRITE_FAILED = -2, /* partition 0 could not be written */
    NVKEEP_FACTORY_READ_FAILED = -3,  /* partition 0 could not be read as the base */
    NVKEEP_FACTORY_NO_MEMORY = -4,    /* no memory for the block image */
    NVKEEP_SETTINGS_NO_MEMORY = -2,   /* no memory for the block image */
    /* NvKeep_Write_Buffer: every chunk was written, the commit failed. */
    NVKEEP_BUFFER_NOT_COMMITTED = -2
};

/* NvKeep_Raw_Read, NvKeep_Raw_Write_Commit. */
enum NvKeepRawResult {
    NVKEEP_RAW_OK = NVKEEP_OK,
    NVKEEP_RAW_ERROR = NVKEEP_ERROR,
    NVKEEP_RAW_NO_BUFFER = -2,   /* buffer is NULL */
    NVKEEP_RAW_BAD_RANGE = -3,   /* offset + size beyond NVKEEP_RAW_REGION_SIZE */
    NVKEEP_RAW_NO_MEMORY = -4,   /* no memory for the block image */
    NVKEEP_RAW_DAMAGED_BASE = -5 /* NvKeep_Raw_Write_Commit: written over a damaged region */
};

/* Flash_Partition_Read. */
enum NvKeepFlashReadResult {
    NVKEEP_FLASH_READ_OK = NVKEEP_OK,
    NVKEEP_FLASH_READ_ERROR = NVKEEP_ERROR,
    /* A settings block (partition 4..6) has a damaged record among its
     * first 14 item records. */
    NVKEEP_FLASH_BAD_RECORD = -2
};

/* Flash_Partition_Write (its codes below -1 only for partitions 0..6). */
enum NvKeepFlashWriteResult {
    NVKEEP_FLASH_WRITE_OK = NVKEEP_OK,
    NVKEEP_FLASH_WRITE_ERROR = NVKEEP_ERROR,
    NVKEEP_FLASH_WRITE_FAILED = -2, /* short or failed write: the block is left erased or part-written */
    NVKEEP_FLASH_SEEK_FAILED = -3,  /* the block is left erased */
    NVKEEP_FLASH_ERASE_FAILED = -4, /* unlock or erase failed */
    NVKEEP_FLASH_BAD_BLOCK = -5     /* the block is bad or cannot be tested; nothing was erased */
};

/* Flash_MetaData_Read; a failure of Flash_Partition_Read is passed on, so
 * images 4..6 may give NVKEEP_FLASH_BAD_RECORD, the same -2 as
 * NVKEEP_METADATA_NO_MEMORY. */
enum NvKeepMetadataResult {
    NVKEEP_METADATA_OK = NVKEEP_OK,
    NVKEEP_METADATA_ERROR = NVKEEP_ERROR,
    NVKEEP_METADATA_NO_MEMORY = -2,  /* no memory for the scratch buffer */
    NVKEEP_METADATA_BAD_LENGTH = -3, /* the record's length is not 140..280 in steps of 4 */
    NVKEEP_METADATA_NO_IMAGE = -4    /* not an image number of enum NvKeepImage */
};

/* Flash_GetSoftwareVersionRaw, Flash_GetSoftwareVersion; the failure of
 * Flash_MetaData_Read is passed on (-2 and -3 of enum NvKeepMetadataResult). */
enum NvKeepVersionResult {
    NVKEEP_VERSION_OK = NVKEEP_OK,
    NVKEEP_VERSION_ERROR = NVKEEP_ERROR,
    /* NVKEEP_COMPONENT_APP_DATA: the application-data metadata file gave no
     * byte (NVKEEP_ERROR: it cannot be opened). */
    NVKEEP_APP_DATA_UNREADABLE = -2,
    NVKEEP_VERSION_NO_MEMORY = NVKEEP_METADATA_NO_MEMORY,
    NVKEEP_VERSION_BAD_LENGTH = NVKEEP_METADATA_BAD_LENGTH
};

/* ---- Item access ---- */

/*
 * NvKeep_Read - copy the text of an item into a buffer.
 * @dataIndex: the item, 0 .. NVKEEP_ITEM_COUNT - 1
 * @buffer: receives the text and its NUL (NVKEEP_ITEM_TEXT_MAX + 1 bytes
 *          always suffice); on failure it holds the empty string, unless
 *          size is 0
 * @size: size of buffer in bytes
 * Returns (enum NvKeepResult) NVKEEP_OK for a committed item,
 * NVKEEP_UNCOMMITTED for an item changed in the cache and not yet committed,
 * NVKEEP_ERROR when buffer is NULL, the index is out of range, the record is
 * damaged or was never filled (its checksum does not match), buffer is too
 * small, or the process has no cache.
 * Prints the reason of a failure: "Value of buffer is NULL", "Index %u is
 * out of range", "Checksum mismatch, ...", "Buffer size too small ...",
 * "Failed to read item %d from cache", "No cache".
 * Lock: none; waits only while the cache is loaded.
 */
NVKEEP_API int NvKeep_Read(uint32_t dataIndex, char *buffer, uint32_t size);
/*
 * NvKeep_Write - store a text in an item of the shared cache, not on a medium.
 * @dataIndex: the item, 0 .. NVKEEP_ITEM_COUNT - 1
 * @data: NUL-terminated text of at most NVKEEP_ITEM_TEXT_MAX characters
 * Returns (enum NvKeepResult) NVKEEP_OK when the cache holds the text:
 * changed and marked dirty until a commit writes it, or unchanged when it
 * already held that text. NVKEEP_ERROR when data is NULL, the index is out of
 * range, the text is too long, the effective user is not root, or the process
 * has no cache; the item is then unchanged.
 * Prints the reason of a failure ("Value of data is NULL", "Index %u is out
 * of range", "Data is too long ...", "Not root, cannot write", "No cache");
 * over a damaged or never-filled record, its "checksum mismatch ..." before
 * the text is stored.
 * Lock: the writer side, for this call.
 * The item stays dirty until any process commits: every commit writes
 * every dirty item of the cache, also this one.
 */
NVKEEP_API int NvKeep_Write(uint32_t dataIndex, const char *data);
/*
 * NvKeep_StartUpdate - wait until no other process holds the lock (a load
 * or commit in progress has ended). Starts nothing and keeps nothing.
 * Returns (enum NvKeepResult) NVKEEP_OK, always (also without a cache, after "No cache").
 * Lock: the writer side, released at once.
 */
NVKEEP_API int NvKeep_StartUpdate(void);
/*
 * NvKeep_Cancel - not implemented: changes nothing. Items written since the
 * last commit stay dirty and go with the next commit.
 * Returns (enum NvKeepResult) NVKEEP_ERROR, always. Prints "Not implemented yet!".
 * Lock: the writer side, for this call.
 */
NVKEEP_API int NvKeep_Cancel(void);

/* ---- Item catalogue ---- */

/*
 * The catalogue is a constant table of 190 names; these three calls take no
 * lock and work also in a process without a cache. Indexes 14, 105, 106
 * and 200 have two names each.
 */

/*
 * NvKeep_IndexToName - the name of an item (the first, for an index with two).
 * @dataIndex: the item
 * @name: receives a pointer into the table, valid while the library is
 *        loaded; never change or free it. Written only on success.
 * Returns (enum NvKeepResult) NVKEEP_OK, or NVKEEP_ERROR when name is NULL
 * ("Value of name is NULL") or the index has no name ("Index %d not found").
 */
NVKEEP_API int NvKeep_IndexToName(uint32_t dataIndex, const char **name);
/*
 * NvKeep_NameToIndex - the index of a named item.
 * @name: the exact name, case-sensitive
 * @dataIndex: receives the index; written only on success
 * Returns (enum NvKeepResult) NVKEEP_OK, or NVKEEP_ERROR when an argument is
 * NULL ("Value of name is NULL", "Value of dataIndex is NULL") or no item has
 * that name ("Name \"%s\" not found").
 */
NVKEEP_API int NvKeep_NameToIndex(const char *name, uint32_t *dataIndex);
/*
 * NvKeep_DoForEach - call a function for every name of the table, in the
 * table's order (non-decreasing index; an index with two names twice).
 * @callback: called with the index and the name; returns 0 to go on. It may
 *            use every call of the library: no lock is held meanwhile.
 * Returns (enum NvKeepResult) NVKEEP_OK after all 190 names, NVKEEP_ERROR
 * when callback is NULL ("Value of callback is NULL") or returned non-zero
 * (the rest is not visited).
 */
NVKEEP_API int NvKeep_DoForEach(int (*callback)(uint32_t dataIndex, const char *name));

/* ---- Commit ---- */

/*
 * NvKeep_Commit - write every dirty item of the cache to its medium. Each
 * medium whose range holds a dirty item is rewritten whole, in the order
 * factory area (200..296), settings blocks (100..162), nvdata file (0..25);
 * a range stays dirty until its write succeeded, and a failed range does
 * not stop the others. Dirty items of other processes are committed too.
 * The medium's current records are the base: only the dirty items change
 * in it, and clean items of the cache with a bad checksum (a medium the
 * load could not read) are repaired from it. An nvdata file that exists
 * but cannot be read is not written over.
 * Items without a medium (26..99, 163..199) stay dirty. Needs no root of
 * its own, but access to the flash device and the nvdata file.
 * Production mode: once the flash copy of item 292 (NVKEEP_OPERATIONAL_MODE)
 * no longer begins with '0', the factory area refuses writes ("Cannot
 * modify factory settings in production mode."), and every commit fails
 * while a factory item is dirty.
 * Returns (enum NvKeepCommitResult) NVKEEP_OK when every dirty range was written (or none was
 * dirty); otherwise the code of the last range that failed:
 * NVKEEP_ERROR (also: production mode refuses factory writes, no settings
 * copy could be written, one of items 100..113 is damaged in every settings
 * copy and must be written first, the nvdata file failed, or no cache),
 * NVKEEP_FACTORY_WRITE_FAILED, NVKEEP_FACTORY_READ_FAILED,
 * NVKEEP_FACTORY_NO_MEMORY or NVKEEP_SETTINGS_NO_MEMORY.
 * Prints what each failing medium prints; the commit itself prints nothing.
 * Lock: the writer side for the whole commit, flash erases and writes
 * included: writers of every process wait meanwhile, readers do not.
 */
NVKEEP_API int NvKeep_Commit(void);
/*
 * NvKeep_WriteCommit - NvKeep_Write and NvKeep_Commit under one hold of the
 * writer side, so that no other process changes or commits in between.
 * @dataIndex, @data: as for NvKeep_Write
 * Returns (enum NvKeepCommitResult) NVKEEP_ERROR when the item cannot be written (as NvKeep_Write;
 * nothing is committed, and a refused cache write is followed by "Not
 * implemented yet!"), else the result of the commit, which writes every
 * dirty item, not only this one, also when the text was already stored.
 * Lock: the writer side, from the write through the commit.
 */
NVKEEP_API int NvKeep_WriteCommit(uint32_t dataIndex, const char *data);
/*
 * NvKeep_Clear_KelmoFS - mark the KelmoFS file system for rebuilding:
 * NvKeep_WriteCommit of "1" to item 114 (NVKEEP_REBUILD_KELMOFS).
 * Returns (enum NvKeepCommitResult), prints and locks as NvKeep_WriteCommit.
 */
NVKEEP_API int NvKeep_Clear_KelmoFS(void);

/* ---- Binary values over runs of items ---- */

/*
 * A binary value is kept as upper-case hexadecimal text, 27 characters per
 * item: chunks 0..10 in items base..base+10, chunks 11 on in items base+22
 * on (the run jumps over eleven items, so values whose bases are eleven
 * apart interleave). Its length is not stored. Every item of the run must
 * exist and serve nothing else. Each call holds the lock across the whole
 * value, so a value is read and stored whole.
 */

/*
 * NvKeep_Write_Buffer - store a binary value and commit.
 * @data: the bytes
 * @length: their number; 2 * length characters are written, in
 *          ceil(2 * length / 27) items
 * @base: the first item of the run
 * Returns (enum NvKeepCommitResult) NVKEEP_OK when every chunk was written
 * and the commit succeeded; NVKEEP_ERROR when data is NULL, length is beyond
 * (UINT32_MAX - 1) / 2, no memory was had, or a chunk's write failed (not
 * root, item beyond the table; earlier chunks then stay written and dirty,
 * and the next commit by anyone stores them);
 * NVKEEP_BUFFER_NOT_COMMITTED when the commit failed.
 * Prints what NvKeep_Write and NvKeep_Commit print.
 * Lock: the writer side, from the first chunk through the commit.
 * The commit writes every dirty item of the cache, not only this value's.
 */
NVKEEP_API int NvKeep_Write_Buffer(const void *data, uint32_t length, uint32_t base);
/*
 * NvKeep_Read_Buffer - read a binary value back.
 * @output: receives exactly length bytes; bytes that no character read
 *          covers are 0
 * @length: the value's length, as it was written
 * @base: the first item of the run
 * Reads floor(2 * length / 27) + 1 items, one more than the writer wrote
 * when 2 * length is a multiple of 27.
 * Returns (enum NvKeepResult) NVKEEP_OK when the value was read, also when only an item of the
 * second run (chunk 11 on) could not be read; NVKEEP_ERROR when output is
 * NULL, length is beyond UINT32_MAX / 2 - 28, no memory was had, or an item
 * of the first run could not be read or is not yet committed.
 * Prints what NvKeep_Read prints. Lock: none; the chunks are copied as one
 * view. A dirty chunk may belong to a value being written: then the
 * writer side is taken (after that write's commit) and the chunks copied
 * again.
 */
NVKEEP_API int NvKeep_Read_Buffer(void *output, uint32_t length, uint32_t base);

/* ---- Nvdata file ---- */

/*
 * NvKeep_Clear_Nvdata - remove the nvdata file "/KelmoDir/nvdata/EEPROM.dat"
 * (items 0..25). The cache keeps serving their values; the next commit of
 * a dirty item among them writes the file again from the cache, else the
 * next load of a new cache creates it with all-zero (unreadable) records.
 * Returns (enum NvKeepResult) NVKEEP_OK, also when the file did not exist; NVKEEP_ERROR when it
 * cannot be removed ("Call to unlink failed, errno=%d").
 * Lock: the writer side, for this call (without a cache: "No cache", and the
 * file is removed all the same).
 */
NVKEEP_API int NvKeep_Clear_Nvdata(void);

/* ---- Raw settings region ---- */

/*
 * The raw settings region: NVKEEP_RAW_REGION_SIZE bytes of free-form data in
 * every settings block (partitions 4..6), with a checksum of its own. It
 * does not pass through the cache: every call goes to the flash. A range is
 * valid when offset + size is at most NVKEEP_RAW_REGION_SIZE.
 */

/*
 * NvKeep_Raw_Read - copy a range of the region from the first whole copy (4,
 * 5, then 6: item records and region sound), or, when none is whole, from
 * the first whose region is intact.
 * @offset, @size: the range
 * @buffer: receives size bytes; untouched on failure
 * Returns (enum NvKeepRawResult) NVKEEP_OK; NVKEEP_ERROR when no copy has an
 * intact region; NVKEEP_RAW_NO_BUFFER ("Value of buffer is NULL"),
 * NVKEEP_RAW_BAD_RANGE ("Invalid offset and size"), NVKEEP_RAW_NO_MEMORY.
 * Prints the argument errors with the log prefix, and Flash_Partition_Read's
 * line for each copy that fails.
 * Lock: the writer side (commits and raw writes rewrite the blocks), for
 * this call; without a cache ("No cache") the read goes on.
 */
NVKEEP_API int NvKeep_Raw_Read(uint32_t offset, uint32_t size, void *buffer);
/*
 * NvKeep_Raw_Write_Commit - write a range of the region to the flash at once.
 * The caller's bytes are merged into a base copy: the first whole copy (4,
 * 5, then 6: item records and region sound), else the first whose region is
 * intact, else the first readable one, whose damaged region is then taken
 * as it stands. The block is written to the copies in turn until two took
 * it (the base copy never first: from base 4 the order is 5, 4, 6); when
 * none did, the next such copy becomes the base. The item records written
 * are those of the base copy: items dirty in the cache stay dirty.
 * @offset, @size: the range
 * @buffer: the size bytes to write
 * Returns (enum NvKeepRawResult) NVKEEP_OK when at least one copy was written;
 * NVKEEP_RAW_DAMAGED_BASE when it was, but no copy had an intact region, so
 * the bytes outside the range were carried over from a damaged one (never
 * for a write of the whole region); NVKEEP_ERROR when
 * none was (a copy erased on the way stays unreadable until a later write
 * succeeds on it) or the process has no cache; NVKEEP_RAW_NO_BUFFER,
 * NVKEEP_RAW_BAD_RANGE, NVKEEP_RAW_NO_MEMORY as for NvKeep_Raw_Read.
 * Prints as NvKeep_Raw_Read, and Flash_Partition_Write's line for each copy
 * that fails; NVKEEP_RAW_DAMAGED_BASE with "Raw region damaged in every
 * copy; the bytes outside the range were carried over as they stood".
 * Lock: the writer side, for this call; without a cache the write is refused.
 */
NVKEEP_API int NvKeep_Raw_Write_Commit(uint32_t offset, uint32_t size, const void *buffer);

/* ---- Flash partitions ---- */

/*
 * The partitions of the table at flash offset 0:
 *   0       its first erase block holds the factory area (items 200..296)
 *   1, 2, 3 single-block image copies, each with its metadata record at the
 *           end of the block
 *   4, 5, 6 the three settings blocks (items 100..162, raw region)
 *   7, 8    the image pair, a run of erase blocks each, starting with its
 *           metadata record; a bad block is passed over
 *   9       only its offset is used: where partition 8 ends
 * The table is read once per process, on first use, and kept; the flash
 * device "/dev/mtd0" is opened then and stays open. None of these calls
 * takes a lock, and the flash calls of one process must not overlap: writes
 * of partitions 0 and 4..6 from outside the library race with the commits
 * of every process.
 */

/* One entry of the partition table at flash offset 0 (little-endian). */
typedef struct PartitionEntry {
    uint32_t offset; /* byte offset of the partition's first erase block */
    uint32_t size;   /* size of the partition in bytes */
} PartitionEntry;

/*
 * kelmo_read_partition - load the partition table, unless it is loaded.
 * The table is checked once, when it is loaded. Reads follow it as it
 * stands. A write to a partition that is not made of whole erase blocks,
 * runs backwards (7, 8) or overlaps another entry is refused by
 * Flash_Partition_Write before anything is erased, with the line
 * "partition %u refused: REASON"; so are the settings commits when any of
 * 4..6 is refused or the three do not lie in that order.
 * Returns (enum NvKeepResult) NVKEEP_OK, or NVKEEP_ERROR when the flash cannot be read (the
 * next call tries again). Prints only the flash layer's lines.
 */
NVKEEP_API int kelmo_read_partition(void);
/*
 * kelmo_get_partition_table - load the table and copy it out.
 * @destination: room for NVKEEP_PARTITION_COUNT entries (80 bytes); filled
 *               also after a failed load, then with what the table in
 *               memory holds (zeros before the first successful load)
 * Returns (enum NvKeepResult) the result of the load; NVKEEP_ERROR when
 * destination is NULL.
 */
NVKEEP_API int kelmo_get_partition_table(PartitionEntry *destination);
/* kelmo_init_partition - does nothing. Returns (enum NvKeepResult) NVKEEP_OK. */
NVKEEP_API int kelmo_init_partition(void);
/*
 * kelmo_show_partition - load the table and print its ten entries, one line
 * each: "partition %d: offset=%x, size=%d (%d blocks)".
 * Returns (enum NvKeepResult) NVKEEP_OK, or NVKEEP_ERROR when the load failed
 * (nothing printed).
 */
NVKEEP_API int kelmo_show_partition(void);

/*
 * Flash_Partition_Read - read a partition and test its content.
 * @partition: 0..8
 * @buf: receives len bytes
 * @len: partition 0: 1..131072 bytes from the start of its block.
 *       1..3: the record lies at the block's end, so len must be 131072.
 *       4..6: 448..131072.
 *       7, 8: the first len bytes of the partition's good blocks, which
 *       must hold the record and the image.
 * Returns (enum NvKeepFlashReadResult) NVKEEP_OK when read and accepted:
 * partition 0 when read; 1..3 and 7, 8 with a well-formed metadata record and
 * a matching SHA-256 digest; 4..6 with their first 14 item records intact.
 * NVKEEP_FLASH_BAD_RECORD when such a record of 4..6 is damaged; NVKEEP_ERROR
 * for every other failure (table not loaded, partition above 8, block bad or
 * unreadable, record or digest wrong, partition 7 or 8 ended first).
 * Prints "Flash_Partition_Read on partition %d returns %d" on failure,
 * after the flash layer's lines.
 */
NVKEEP_API int Flash_Partition_Read(uint32_t partition, void *buf, uint32_t len);
/*
 * Flash_Partition_Write - erase and write a partition.
 * @partition: 0..8
 * @buf: partitions 0..6: ALWAYS one whole erase block (131072 bytes) is
 *       written from buf, whatever len says, so buf must hold a whole
 *       block. 7, 8: len rounded up to whole blocks (at least one); the
 *       bytes of the last block beyond len are written as they stand.
 * @len: partitions 0..6: not used. 7, 8: the bytes to write; a block that
 *       cannot be written is passed over and its data goes to the next.
 * Returns (enum NvKeepFlashWriteResult) NVKEEP_OK; for 0..6
 * NVKEEP_FLASH_BAD_BLOCK (nothing erased), NVKEEP_FLASH_ERASE_FAILED,
 * NVKEEP_FLASH_SEEK_FAILED or NVKEEP_FLASH_WRITE_FAILED (the block is then
 * left erased or part-written, and is not retried elsewhere); NVKEEP_ERROR
 * for every other failure (table not loaded, partition above 8 or refused by
 * the table check, buf NULL, device not ready, partition 7 or 8 ended first).
 * Nothing is read back.
 * Prints "Flash_Partition_Write on partition %d returns %d" on failure,
 * after the flash layer's lines.
 */
NVKEEP_API int Flash_Partition_Write(uint32_t partition, const void *buf, uint32_t len);

/* ---- Software identity ---- */

/*
 * Image numbers of Flash_MetaData_Read. Pair '0' and '1' are the two
 * software pairs: item 100 (NVKEEP_ACTIVEPAIR) names the active one.
 */
enum NvKeepImage {
    NVKEEP_IMAGE_SINGLE_1 = 1,   /* single-block image copies, partitions 1..3 */
    NVKEEP_IMAGE_SINGLE_2 = 2,
    NVKEEP_IMAGE_SINGLE_3 = 3,
    NVKEEP_IMAGE_SETTINGS_1 = 4, /* settings blocks, partitions 4..6: no record, */
    NVKEEP_IMAGE_SETTINGS_2 = 5, /* only whether the block reads back sound */
    NVKEEP_IMAGE_SETTINGS_3 = 6,
    NVKEEP_IMAGE_PAIR_0 = 7,     /* pair image of pair '0', partition 7 */
    NVKEEP_IMAGE_PAIR_1 = 8,     /* pair image of pair '1', partition 8 */
    NVKEEP_IMAGE_ROOTFS_0 = 11,  /* root file system of pair '0': record in items from 115 */
    NVKEEP_IMAGE_ROOTFS_1 = 12   /* root file system of pair '1': record in items from 126 */
};

/* Component types of Flash_GetSoftwareVersion and Flash_GetSoftwareVersionRaw. */
enum NvKeepComponent {
    NVKEEP_COMPONENT_SINGLE_IMAGE = 0,    /* the first sound of the image copies 1..3 */
    NVKEEP_COMPONENT_ACTIVE_IMAGE = 1,    /* pair image of the active pair */
    NVKEEP_COMPONENT_INACTIVE_IMAGE = 2,  /* pair image of the inactive pair */
    NVKEEP_COMPONENT_ACTIVE_ROOTFS = 3,   /* root file system of the active pair */
    NVKEEP_COMPONENT_INACTIVE_ROOTFS = 4, /* root file system of the inactive pair */
    NVKEEP_COMPONENT_APP_DATA = 5         /* "/KelmoDir/application-data/.metadata" */
};

/* Which root file system Flash_GetApplicationType probes... */
enum NvKeepRootFs {
    NVKEEP_ROOTFS_RUNNING = 3, /* the running one, by its marker files */
    NVKEEP_ROOTFS_INACTIVE = 4 /* the inactive pair's, mounted read-only for the probe */
};
/* ...and what it answers: the variant of the telephone application. */
enum NvKeepAppType {
    NVKEEP_APP_NONE = 0, /* neither marker file */
    NVKEEP_APP_SIP = 1,  /* "lib_sip_MIB.so" (tested first) */
    NVKEEP_APP_H323 = 2  /* "lib_h323_MIB.so" */
};

/*
 * Flash_MetaData_Read - fetch the metadata record of an image.
 * @image: an image number of enum NvKeepImage
 * @output: cleared, then receives the record's first min(size, length)
 *          bytes
 * @size: size of output in bytes; 0 only tests the record
 * Reads the flash afresh every time (one block, or 1 MiB for 7 and 8).
 * Returns (enum NvKeepMetadataResult) NVKEEP_OK; NVKEEP_ERROR when output is
 * NULL or the item reads of images 11, 12 fail; NVKEEP_METADATA_NO_MEMORY;
 * NVKEEP_METADATA_BAD_LENGTH; NVKEEP_METADATA_NO_IMAGE; or the failure of
 * Flash_Partition_Read, passed on (so images 4..6 may give
 * NVKEEP_FLASH_BAD_RECORD, the same -2 as NVKEEP_METADATA_NO_MEMORY).
 * Prints nothing of its own; the layers below print theirs.
 * Lock: none; images 11 and 12 read items as NvKeep_Read_Buffer does.
 */
NVKEEP_API int Flash_MetaData_Read(int image, void *output, uint32_t size);
/*
 * Flash_GetSoftwareVersionRaw - the version text of an installed component.
 * The active pair is the first character of item 100 (NVKEEP_ACTIVEPAIR),
 * '0' or '1', inverted while the swapping flag is set.
 * @componentType: a component type of enum NvKeepComponent
 * @output: receives the text, cut to size - 1 characters and NUL-filled to
 *          size; on failure after the item read its first byte is NUL
 * @size: size of output in bytes, not 0
 * Returns (enum NvKeepVersionResult) NVKEEP_OK; NVKEEP_ERROR when size is 0
 * ("Value of size is zero") or output is NULL ("Value of buffer is NULL"),
 * both with the log prefix, when item 100 is unreadable or not yet committed
 * ("Error reading config data."), or when the type is unknown or the active
 * pair is neither '0' nor '1' ("Error Invalid componentType (%d).");
 * otherwise the failure of Flash_MetaData_Read (for type 0, that of image
 * 3), or for NVKEEP_COMPONENT_APP_DATA NVKEEP_ERROR ("Cannot open
 * application-data metadata ...") or NVKEEP_APP_DATA_UNREADABLE ("Cannot
 * read application-data metadata ...").
 * Lock: none (item 100 is read as NvKeep_Read reads it).
 */
NVKEEP_API int Flash_GetSoftwareVersionRaw(int componentType, char *output, uint32_t size);
/*
 * Flash_GetSoftwareVersion - as Flash_GetSoftwareVersionRaw, but the root
 * file systems' versions (types 3 and 4) lose one trailing '+'.
 * Returns (enum NvKeepVersionResult) as Flash_GetSoftwareVersionRaw.
 */
NVKEEP_API int Flash_GetSoftwareVersion(int componentType, char *output, uint32_t size);
/*
 * Flash_Set_Swapping_Flag - set the swapping flag, which inverts the
 * active pair for the software identity calls: the named semaphore
 * "/swap_sem" is created (group craft, mode 0660). Nothing in the library
 * clears it. Only root and the group craft may set it.
 * Returns (enum NvKeepResult) NVKEEP_OK, also when it was set; NVKEEP_ERROR
 * when the caller is neither root nor of craft, the semaphore can be neither
 * opened nor created, or it belongs to neither root nor craft.
 */
NVKEEP_API int Flash_Set_Swapping_Flag(void);
/* Flash_Get_Swapping_Flag - 1 when the swapping flag is set (the semaphore
 * exists, this process can open it, and it belongs to root or to the group
 * craft), else 0. */
NVKEEP_API int Flash_Get_Swapping_Flag(void);
/*
 * Flash_GetApplicationType - which variant of the telephone application a
 * root file system carries.
 * @type: enum NvKeepRootFs. NVKEEP_ROOTFS_INACTIVE mounts the inactive
 *        pair's UBI volume read-only at "/run/mnt/rfs_type_check" for the
 *        probe (runs mkdir, mount, umount and rmdir); two such probes must
 *        not overlap, in one process or in two.
 * @unused: ignored
 * Returns an enum NvKeepAppType; NVKEEP_ERROR for another type (without a
 * message), or for the inactive one when item 100 is unreadable or not yet
 * committed ("Error reading config data.") or the mount failed.
 * Lock: none (item 100 is read as NvKeep_Read reads it).
 */
NVKEEP_API int Flash_GetApplicationType(int type, int unused);

/* ---- Extension 1: store report and message handler ----
 *
 * Calls beyond the library's original set, in the version node
 * LIBNVKEEP_EXT_1 (LIBNVKEEP holds exactly the original calls). A program
 * tests NVKEEP_EXT_VERSION at build time; a library that exports a node
 * has every call of it.
 */
#define NVKEEP_EXT_VERSION 1

#include <stddef.h>

/* A message of the library, as it would print it. */
struct NvKeepMessage {
    /* The text as printed, without its last newline ("libnvkeep (line ...
     * of ... in ...): No cache"; the flash and software calls' plain
     * lines). A text of two lines keeps its inner newline. */
    const char *text;
    /* The exported call that reported it ("NvKeep_Read"), or "load" for
     * the load of the cache, which runs while the library is loaded. */
    const char *call;
};
/* Receives each message; the pointers are valid during the call only. It
 * may be called from every thread that uses the library, and must not call
 * NvKeep_SetMessageHandler. */
typedef void (*NvKeepMessageHandler)(const struct NvKeepMessage *message, void *context);

/*
 * NvKeep_SetMessageHandler - send this process's library messages to a
 * function instead of standard output. The messages, their order and their
 * texts stay those printed without one.
 * @handler: the function, or NULL for standard output again
 * @context: passed to every call of handler
 * Returns (enum NvKeepResult) NVKEEP_OK, always. Prints nothing.
 * Lock: none.
 * The load of the cache runs while the library is loaded, before main:
 * a program that wants its messages too defines the function
 *     void NvKeep_LoadMessageHandler(const struct NvKeepMessage *message);
 * (exported from the program, as the linker does for a symbol that a
 * shared library it links uses), which then receives them in place of
 * standard output; it runs before the program's own constructors.
 */
NVKEEP_API int NvKeep_SetMessageHandler(NvKeepMessageHandler handler, void *context);
void NvKeep_LoadMessageHandler(const struct NvKeepMessage *message);

/* How this process got the shared region. */
enum NvKeepRegionOrigin {
    NVKEEP_REGION_NONE = 0,     /* no region: see region_problem */
    NVKEEP_REGION_CREATED = 1,  /* created and loaded by this process */
    NVKEEP_REGION_ATTACHED = 2, /* attached to the library's region */
    NVKEEP_REGION_REPLACED = 3, /* created after removing an entry it did not trust (region_reason) */
    NVKEEP_REGION_REFUSED = 4   /* an entry it did not trust is there; not used (region_reason) */
};
/* Why a process has no region (NVKEEP_REGION_NONE, _REFUSED). */
enum NvKeepRegionProblem {
    NVKEEP_REGION_PROBLEM_NONE = 0,
    NVKEEP_REGION_NO_CRAFT_GROUP = 1, /* the system has no group craft */
    NVKEEP_REGION_NOT_PERMITTED = 2,  /* the process may not take the group craft or open the region */
    NVKEEP_REGION_NO_ROOM = 3,        /* /dev/shm is full */
    NVKEEP_REGION_NOT_TRUSTED = 4,    /* the entry is not the library's (region_reason) */
    NVKEEP_REGION_NEVER_READY = 5,    /* its creator died before it was ready */
    NVKEEP_REGION_LOAD_FAILED = 6,    /* this process created it and its load failed */
    NVKEEP_REGION_FAILED = 7          /* another system call failed (region_errno) */
};
/* A file or an area of the flash, as this process can read it. */
enum NvKeepSourceState {
    NVKEEP_SOURCE_SOUND = 0,
    NVKEEP_SOURCE_DAMAGED = 1,       /* read, with damaged records (see its counts) */
    NVKEEP_SOURCE_MISSING = 2,       /* a file that does not exist */
    NVKEEP_SOURCE_UNREADABLE = 3,    /* exists, but reading failed */
    NVKEEP_SOURCE_NOT_PERMITTED = 4  /* this process may not read it: no judgement */
};
/* A settings copy, as the load judges it. */
enum NvKeepCopyState {
    NVKEEP_COPY_WHOLE = 0,          /* every record and the raw region sound */
    NVKEEP_COPY_DAMAGED_RECORDS = 1, /* damaged_records of its records fail (first_damaged the first) */
    NVKEEP_COPY_RAW_DAMAGED = 2,    /* every record sound, the raw region's checksum not */
    NVKEEP_COPY_ECC_FAILURE = 3,    /* an uncorrectable ECC error */
    NVKEEP_COPY_UNREADABLE = 4,     /* the read failed otherwise */
    NVKEEP_COPY_ERASED = 5,         /* nothing written (all bytes 0xFF) */
    NVKEEP_COPY_NOT_PERMITTED = 6   /* this process may not read the flash */
};
/* The base a load takes of the settings copies. */
enum NvKeepBaseKind {
    NVKEEP_BASE_WHOLE_COPY = 0, /* base_partition */
    NVKEEP_BASE_COMPOSED = 1,   /* records composed from the copies of base_sources */
    NVKEEP_BASE_NONE = 2,       /* no copy gives a sound record */
    NVKEEP_BASE_UNKNOWN = 3     /* the copies could not be read by this process */
};
/* The writer side of the cache lock. */
enum NvKeepWriterState {
    NVKEEP_WRITER_FREE = 0,
    NVKEEP_WRITER_HELD = 1,      /* a living process held it for all of writer_waited_ms */
    NVKEEP_WRITER_RECOVERED = 2, /* its holder had died: recovered now */
    NVKEEP_WRITER_UNKNOWN = 3    /* no region */
};
/* A variable of the boot environment against the factory item it fills. */
enum NvKeepEnvState {
    NVKEEP_ENV_SAME = 0,      /* the boot loader's value is the item's */
    NVKEEP_ENV_DIFFERS = 1,   /* they differ: the boot loader and the store disagree */
    NVKEEP_ENV_MISSING = 2,   /* the environment tool gave no value */
    NVKEEP_ENV_UNKNOWN = 3    /* the item could not be read */
};
/* Items 0..25, 100..162, 200..296: how many records of the shared region
 * pass their checksum. */
struct NvKeepTierReport {
    uint32_t first, end; /* the range [first, end) */
    uint32_t items_read;
};
struct NvKeepCopyReport {
    uint32_t partition;       /* 4, 5, 6 */
    int32_t state;            /* enum NvKeepCopyState */
    uint32_t damaged_records; /* of its 63 records */
    uint32_t first_damaged;   /* item index of the first, when damaged_records > 0 */
    int32_t raw_intact;       /* 1 when the raw region's checksum holds */
};
struct NvKeepPartitionReport {
    uint32_t offset, size;
    int32_t accepted; /* 1 when writes stay inside the entry */
    char refused[48]; /* why writes are refused, as the refusal says it; "" when accepted */
};
#define NVKEEP_REPORT_PARTITIONS 9 /* partitions 0..8 take requests */
#define NVKEEP_REPORT_ENV_VARIABLES 5
struct NvKeepEnvReport {
    char variable[24];    /* "ethaddr" ... */
    uint32_t item;        /* the item it fills at the load */
    int32_t state;        /* enum NvKeepEnvState */
    char value[NVKEEP_ITEM_TEXT_MAX + 1];      /* the boot loader's value, cut to an item's length */
    char item_value[NVKEEP_ITEM_TEXT_MAX + 1]; /* the item's (the factory area's when readable) */
};
/*
 * The store as the library judges it, by its own code. What the loading
 * process alone knew is found again the same way for every process: the
 * region's records, the media read afresh.
 */
struct NvKeepReport {
    int32_t region;         /* enum NvKeepRegionOrigin */
    int32_t region_problem; /* enum NvKeepRegionProblem */
    int32_t region_errno;   /* of the failed system call, else 0 */
    char region_reason[96]; /* why an entry was not trusted ("its mode is 0644, not 0660"), else "" */
    int32_t loaded;         /* 1 when the region's load has finished */
    int32_t writer;         /* enum NvKeepWriterState */
    uint32_t writer_waited_ms;
    struct NvKeepTierReport nvdata, settings, factory;
    int32_t nvdata_file;    /* enum NvKeepSourceState of "/KelmoDir/nvdata/EEPROM.dat" */
    int32_t factory_area;   /* enum NvKeepSourceState of partition 0's factory area */
    uint32_t factory_damaged_records, factory_first_damaged;
    int32_t production_mode; /* 1 on, 0 off, -1 unknown */
    int32_t journal;         /* 1 when the block 0 journal is there (block 0 is being restored), 0 not, -1 not permitted,
                              * 2 none, but one that was not this flash's is kept in
                              * "/KelmoDir/nvdata/block0.journal.refused" (never used) */
    int32_t swapping;        /* the swapping flag (Flash_Get_Swapping_Flag) */
    int32_t partition_table; /* enum NvKeepSourceState */
    struct NvKeepPartitionReport partitions[NVKEEP_REPORT_PARTITIONS];
    struct NvKeepCopyReport copies[3];
    int32_t base;           /* enum NvKeepBaseKind */
    int32_t base_partition; /* NVKEEP_BASE_WHOLE_COPY: 4, 5 or 6; else -1 */
    uint32_t base_sources;  /* NVKEEP_BASE_COMPOSED: bit p for each partition p that gives records */
    int32_t boot_environment_read; /* 1 when the environment tool ran */
    struct NvKeepEnvReport boot_environment[NVKEEP_REPORT_ENV_VARIABLES];
    /* 1 when whole settings copies differ (the copy a commit left behind,
     * or a copy that kept an older image): a load takes the first whole copy
     * that another whole copy agrees with (base_partition), the first whole
     * one only when no two agree. Not a damage: the store stays sound. */
    int32_t copies_disagree;
};

/*
 * NvKeep_Report - fill a report of the store.
 * @report: receives the report's first size bytes
 * @size: the caller's sizeof(struct NvKeepReport): a program built with an
 *        older, shorter report gets what it knows; a newer library only
 *        adds members at the end. Only the members that fit whole in size
 *        are found, so a caller that needs the first ones only (the
 *        region, the writer side, the factory area) passes the size up to
 *        them and is spared the rest's reads.
 * Reads the flash, the nvdata file and the boot environment afresh (tens of
 * milliseconds for all); waits at most 200 ms for the writer side, and holds
 * it while it reads the factory area and the settings copies.
 * Returns (enum NvKeepResult) NVKEEP_OK, or NVKEEP_ERROR when report is
 * NULL or size is 0. Prints nothing: what its reads find is in the report.
 */
NVKEEP_API int NvKeep_Report(struct NvKeepReport *report, size_t size);

/* ---- Extension 1, continued: repair and change wait ---- */

/* NvKeep_Repair. */
enum NvKeepRepairResult {
    NVKEEP_REPAIR_OK = NVKEEP_OK,       /* the store is sound now */
    NVKEEP_REPAIR_ERROR = NVKEEP_ERROR, /* not root, no cache, no memory, or the lock timed out */
    NVKEEP_REPAIR_DEGRADED = 1          /* what could be repaired was; the rest is in the report */
};

/* What block 0 (the partition table and the factory area) needed. */
enum NvKeepBlock0Repair {
    NVKEEP_BLOCK0_WHOLE = 0,        /* no journal stood in for it */
    NVKEEP_BLOCK0_WRITTEN_BACK = 1, /* it was cut in a write and is written back from its journal */
    NVKEEP_BLOCK0_CUT = -1          /* it was cut and writing it back failed: loads still read the journal */
};

/* The report of NvKeep_Repair. The caller sets `size` to the size of the
 * struct it knows (sizeof(struct NvKeepRepairReport)); the call fills the
 * fields that fit in it, so that a later release can add fields at the
 * end. Settings copies are bits of partition numbers: bit 4, 5 and 6. */
struct NvKeepRepairReport {
    uint32_t size;
    uint32_t rewritten;  /* the copies that were not whole and now are */
    uint32_t notWhole;   /* the copies that are still not whole (writes failed, or no base) */
    int32_t block0;      /* enum NvKeepBlock0Repair */
};

/*
 * NvKeep_Repair - restore the redundancy the store was built with, without
 * changing any item. Needs the effective user root.
 * @report: filled on success and on NVKEEP_REPAIR_DEGRADED; may be NULL.
 * Each settings copy (partitions 4, 5, 6) that is not whole (a torn or
 * erased block, an ECC failure, a damaged record or raw checksum) is
 * rewritten once from the base that a load takes: the first whole copy, or
 * the block composed record by record from the copies. Copies that give
 * the base something are written last, so that a power cut at any point
 * leaves every item as it was and a whole copy for the next load (where
 * each copy holds records that no other copy holds, no order can: the
 * repair says so and goes on, as a commit would). A block
 * 0 that a load reads from its journal is written back from it. Neither the
 * region's records nor its dirty bits change: uncommitted items stay
 * uncommitted. Each copy rewritten is reported ("Repaired the settings copy
 * in partition 5"), as is each one left ("The settings copy in partition 6
 * is still not whole").
 * Returns enum NvKeepRepairResult.
 * Lock: holds the writer side throughout.
 */
NVKEEP_API int NvKeep_Repair(struct NvKeepRepairReport *report);

/* NvKeep_WaitForChange: the caller holds no generation yet. */
#define NVKEEP_NO_GENERATION 0xFFFFFFFFu

/* NvKeep_WaitForChange. */
enum NvKeepWaitResult {
    NVKEEP_WAIT_CHANGED = NVKEEP_OK, /* *generation is the region's new one */
    NVKEEP_WAIT_ERROR = NVKEEP_ERROR,
    NVKEEP_WAIT_TIMED_OUT = 1        /* no change within the time-out; *generation unchanged */
};

/*
 * NvKeep_WaitForChange - wait until the shared region has changed.
 * @generation: in, the generation the caller holds, NVKEEP_NO_GENERATION
 *              for none; out, the region's current one.
 * @timeoutMs: longest wait in milliseconds; negative: no limit.
 * Returns NVKEEP_WAIT_CHANGED at once when the region's generation differs
 * from *generation (always for NVKEEP_NO_GENERATION), else as soon as a
 * writer ends a change: an item write, the clearing of dirty bits by a
 * commit, a repair of a damaged record, the recovery of a dead writer's
 * change. A change made while the caller was between two calls is
 * reported by the second, so a loop of
 *     uint32_t generation = NVKEEP_NO_GENERATION;
 *     for (;;) {
 *         if (NvKeep_WaitForChange(&generation, -1) != NVKEEP_OK) ...;
 *         ... read the items the program follows, compare with its copies ...
 *     }
 * misses no change; several changes between two calls are one wake-up.
 * Which items changed is for the caller to compare. NVKEEP_WAIT_TIMED_OUT
 * after timeoutMs without a change; NVKEEP_WAIT_ERROR (after "Value of
 * generation is NULL", "No cache", or the lock's time-out) without a region.
 * Lock: none. Readers and writers pay nothing for waiters while nobody
 * waits; a writer that ends a change while someone waits makes one system
 * call to wake every waiter. A waiter that dies leaves nothing behind.
 * The generation is valid only within one boot.
 */
NVKEEP_API int NvKeep_WaitForChange(uint32_t *generation, int timeoutMs);
/* ---- End of the repair and change wait extension ---- */

#ifdef __cplusplus
}
#endif

#endif /* NVKEEP_H */
