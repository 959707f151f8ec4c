// SPDX-License-Identifier: MIT
// The journal of flash block 0 (block0_journal.h). A write of the block
// changes only what its caller changed; a block that was cut in its erase
// or program has erased or torn pages. So while a journal is there, the
// block is whole when it reads without an ECC failure, holds the journal's
// bytes outside the factory area, and every factory record that is valid in
// the journal is valid in it: the old block or the new one. Anything else is
// a cut block, and the journal's image (the old block) stands for it.
#include "block0_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "craft_group.h"
#include "durable_file.h"
#include "format.h"
#include "item.h"
#include "log.h"
#include "mtd.h"
#include "owners.h"

namespace nvkeep {
namespace {

constexpr DurableFile kJournal = {kBlock0JournalPath, "/KelmoDir/nvdata/block0.journal.tmp", "/KelmoDir/nvdata"};
constexpr mode_t kJournalMode = 0640;
constexpr uint32_t kAreaEnd =
    format::kFactoryAreaOffset + format::RangeBytes(format::kFactoryFirst, format::kFactoryLast);

HeapArray<uint8_t> NewBlock() { return Allocate<uint8_t>(format::kEraseBlockSize); }

// The journal, open; none (-1) when there is no journal or the entry is
// not one that root wrote (a link, hard or symbolic, another owner, another
// size, a FIFO, which is opened without waiting for a writer).
Descriptor OpenJournal() {
    Descriptor file(open(kJournal.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    if (file.get() < 0 || fstat(file.get(), &status) != 0) return Descriptor(-1);
    if (!S_ISREG(status.st_mode) || status.st_uid != 0 || status.st_nlink != 1 ||
        status.st_size != format::kEraseBlockSize) {
        return Descriptor(-1);
    }
    return Descriptor(file.release());
}

bool ReadJournal(const Descriptor &file, uint8_t *image) {
    size_t done = 0;
    while (done < format::kEraseBlockSize) {
        const ssize_t got = read(file.get(), image + done, format::kEraseBlockSize - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

bool WholeBeside(const uint8_t *block, const uint8_t *journal) {
    if (memcmp(block, journal, format::kFactoryAreaOffset) != 0) return false;
    if (memcmp(block + kAreaEnd, journal + kAreaEnd, format::kEraseBlockSize - kAreaEnd) != 0) return false;
    for (uint32_t at = format::kFactoryAreaOffset; at < kAreaEnd; at += format::kItemRecordSize) {
        ItemRecord before, now;
        memcpy(&before, journal + at, sizeof before);
        memcpy(&now, block + at, sizeof now);
        if (IsRecordValid(before) && !IsRecordValid(now)) return false;
    }
    return true;
}

// Block 0 from the flash into block; true when it reads and, beside the
// journal's image, is whole.
bool ReadWholeBeside(uint8_t *block, const uint8_t *journal) {
    return ReadBlock(0, block, static_cast<int>(format::kEraseBlockSize)) == NVKEEP_OK && WholeBeside(block, journal);
}

void RemoveJournal() {
    if (unlink(kJournal.path) == 0) SyncFolder(kJournal.folder);
}

// Programs image into block 0 and reads it back: the journal goes only when
// the block holds the image whole.
int ProgramAndCheck(const uint8_t *image) {
    const int written = WriteBlock(0, image);
    if (written != NVKEEP_OK) return written;
    HeapArray<uint8_t> check = NewBlock();
    if (!check || ReadBlock(0, check.get(), static_cast<int>(format::kEraseBlockSize)) != NVKEEP_OK ||
        memcmp(check.get(), image, format::kEraseBlockSize) != 0) {
        NVLOG_PLAIN("block 0 does not read back as written; %s is kept\n", kJournal.path);
        return NVKEEP_FLASH_WRITE_FAILED;
    }
    RemoveJournal();
    return NVKEEP_OK;
}

}  // namespace

int ReadBlock0(void *buf, uint32_t len) {
    const Descriptor file = len <= format::kEraseBlockSize ? OpenJournal() : Descriptor(-1);
    HeapArray<uint8_t> journal = file.get() >= 0 ? NewBlock() : HeapArray<uint8_t>();
    HeapArray<uint8_t> block = journal ? NewBlock() : HeapArray<uint8_t>();
    // Without a device there is no block for the journal to stand in for.
    if (!block || !ReadJournal(file, journal.get()) || InitMtd() != NVKEEP_OK) {
        return ReadBlock(0, buf, static_cast<int>(len));
    }
    const bool whole = ReadWholeBeside(block.get(), journal.get());
    if (!whole) NVLOG_PLAIN("block 0 was cut in its write: read from %s\n", kJournal.path);
    memcpy(buf, whole ? block.get() : journal.get(), len);
    return NVKEEP_OK;
}

int WriteBlock0(const uint8_t *image, const uint8_t *current) {
    HeapArray<uint8_t> read;
    if (current == nullptr) {
        read = NewBlock();
        if (!read) return NVKEEP_ERROR;
        if (ReadBlock0(read.get(), format::kEraseBlockSize) == NVKEEP_OK) current = read.get();
    }
    if (current != nullptr) {
        // Root's file of the group craft, which the processes that read the
        // flash belong to.
        struct stat access {};
        const struct group *craft = CraftGroup();
        access.st_uid = 0;
        access.st_gid = craft != nullptr ? craft->gr_gid : 0;
        access.st_mode = kJournalMode;
        const ReplaceResult saved = ReplaceDurably(kJournal, current, format::kEraseBlockSize, kJournalMode, &access);
        if (saved.failed != ReplaceStep::kNone) {
            NVLOG_PLAIN("Cannot save %s, errno=%d: block 0 not written\n", kJournal.path, saved.error);
            return NVKEEP_ERROR;
        }
    }
    return ProgramAndCheck(image);
}

Block0Repair RepairBlock0() {
    if (geteuid() != 0) return Block0Repair::kNoCut;
    const Descriptor file = OpenJournal();
    if (file.get() < 0) return Block0Repair::kNoCut;
    HeapArray<uint8_t> journal = NewBlock();
    HeapArray<uint8_t> block = NewBlock();
    if (!journal || !block || !ReadJournal(file, journal.get())) return Block0Repair::kCutKept;
    if (ReadWholeBeside(block.get(), journal.get())) {
        RemoveJournal();
        return Block0Repair::kNoCut;
    }
    if (ProgramAndCheck(journal.get()) != NVKEEP_OK) return Block0Repair::kCutKept;
    NVLOG_PLAIN("block 0 written back from %s\n", kJournal.path);
    return Block0Repair::kWrittenBack;
}

}  // namespace nvkeep
