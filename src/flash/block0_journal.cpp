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

// The journal file: the old block's image, then this trailer, which ties it
// to the flash it was made on and to the write it guards. The slices are
// NAND pages of the usual size; a block cut in its erase or program holds,
// slice by slice, the old image, the new one or erased bytes, with at most
// one slice torn between them (a partial erase fails its ECC on a device
// that keeps statistics; without them the stand-in's half erase leaves old
// and erased slices).
constexpr uint32_t kJournalMagic = 0x304a4b4e;  // "NKJ0"
constexpr uint32_t kSlice = format::kPageSize;
constexpr uint32_t kSlices = format::kEraseBlockSize / kSlice;
struct JournalTrailer {
    uint32_t magic;
    uint32_t size, erasesize, writesize;  // MEMGETINFO of the flash
    uint32_t next[kSlices];               // fingerprint of each slice of the image written over it
    uint32_t checksum;                    // fingerprint of the image and the fields above
};
constexpr uint32_t kJournalSize = format::kEraseBlockSize + sizeof(JournalTrailer);
static_assert(format::kEraseBlockSize % kSlice == 0, "whole slices");

// FNV-1a. Not a CRC: a CRC over an item record and its own CRC is the same
// for every record, so it cannot tell two factory areas apart.
uint32_t Fingerprint(const uint8_t *bytes, uint32_t length) {
    uint32_t hash = 2166136261u;
    for (uint32_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

HeapArray<uint8_t> NewBlock() { return Allocate<uint8_t>(format::kEraseBlockSize); }
HeapArray<uint8_t> NewJournal() { return Allocate<uint8_t>(kJournalSize); }

JournalTrailer TrailerOf(const uint8_t *journal) {
    JournalTrailer trailer;
    memcpy(&trailer, journal + format::kEraseBlockSize, sizeof trailer);
    return trailer;
}

// The journal of current, before image is written over it.
void MakeJournal(uint8_t *journal, const uint8_t *current, const uint8_t *image) {
    const mtd_info_user &geometry = MtdGeometry();
    JournalTrailer trailer{};
    trailer.magic = kJournalMagic;
    trailer.size = geometry.size;
    trailer.erasesize = geometry.erasesize;
    trailer.writesize = geometry.writesize;
    for (uint32_t i = 0; i < kSlices; ++i) trailer.next[i] = Fingerprint(image + i * kSlice, kSlice);
    memcpy(journal, current, format::kEraseBlockSize);
    memcpy(journal + format::kEraseBlockSize, &trailer, sizeof trailer);
    trailer.checksum = Fingerprint(journal, kJournalSize - sizeof trailer.checksum);
    memcpy(journal + format::kEraseBlockSize, &trailer, sizeof trailer);
}

bool Erased(const uint8_t *bytes, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        if (bytes[i] != 0xFF) return false;
    }
    return true;
}

// Why the journal (length bytes) is not one for this flash's block 0, or
// nullptr when it is. block: block 0 as it reads now, nullptr when it does
// not read (then the geometry alone tells). Each slice of this phone's
// block holds the old image, the new one or erased bytes, except one torn
// (or worn) slice; the table's slice, programmed first, only with nothing
// but erased bytes after it. Another phone's block 0 differs from both
// images in its table or, beyond it, in more than one slice.
const char *Mismatch(const uint8_t *journal, ssize_t length, const uint8_t *block) {
    if (length != static_cast<ssize_t>(kJournalSize)) return "its size is not a journal's";
    const JournalTrailer trailer = TrailerOf(journal);
    if (trailer.magic != kJournalMagic ||
        trailer.checksum != Fingerprint(journal, kJournalSize - sizeof trailer.checksum)) {
        return "its checksum does not match";
    }
    const mtd_info_user &geometry = MtdGeometry();
    if (trailer.size != geometry.size || trailer.erasesize != geometry.erasesize ||
        trailer.writesize != geometry.writesize) {
        return "it was made on a flash of another geometry";
    }
    if (block == nullptr) return nullptr;
    constexpr const char *kOther = "it was made for another block 0";
    bool tableOther = false;
    uint32_t other = 0;
    for (uint32_t at = 0; at < format::kEraseBlockSize; at += kSlice) {
        const uint8_t *slice = block + at;
        const bool erased = Erased(slice, kSlice);
        if (tableOther && !erased) return kOther;
        if (erased || memcmp(slice, journal + at, kSlice) == 0 ||
            Fingerprint(slice, kSlice) == trailer.next[at / kSlice]) {
            continue;
        }
        if (++other > 1) return kOther;
        tableOther = at == 0;
    }
    return nullptr;
}

// The journal, open; none (-1) when there is no journal or the entry is
// not one that root wrote (a link, hard or symbolic, another owner, a FIFO,
// which is opened without waiting for a writer).
Descriptor OpenJournal() {
    Descriptor file(open(kJournal.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    if (file.get() < 0 || fstat(file.get(), &status) != 0) return Descriptor(-1);
    if (!S_ISREG(status.st_mode) || status.st_uid != 0 || status.st_nlink != 1) return Descriptor(-1);
    return Descriptor(file.release());
}

// Reads the journal into journal (kJournalSize bytes): the bytes it holds,
// kJournalSize + 1 when it holds more, -1 when it cannot be read.
ssize_t ReadJournal(const Descriptor &file, uint8_t *journal) {
    size_t done = 0;
    while (done < kJournalSize) {
        const ssize_t got = read(file.get(), journal + done, kJournalSize - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) return static_cast<ssize_t>(done);
        done += static_cast<size_t>(got);
    }
    uint8_t more;
    return read(file.get(), &more, 1) > 0 ? static_cast<ssize_t>(kJournalSize) + 1 : static_cast<ssize_t>(done);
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

// The journal opened as file, read into journal, with block 0 read into
// block (blockRead tells whether it read) and the journal judged beside it:
// false when there is no journal to judge (it cannot be read, no memory, no
// device). A journal that is not this flash's is told and never used.
struct JudgedJournal {
    HeapArray<uint8_t> journal, block;
    bool blockRead = false, refused = false;
};
bool JudgeJournal(const Descriptor &file, JudgedJournal &judged) {
    judged.journal = NewJournal();
    judged.block = judged.journal ? NewBlock() : HeapArray<uint8_t>();
    if (!judged.block) return false;
    const ssize_t length = ReadJournal(file, judged.journal.get());
    if (length < 0 || InitMtd() != NVKEEP_OK) return false;
    judged.blockRead = ReadBlock(0, judged.block.get(), static_cast<int>(format::kEraseBlockSize)) == NVKEEP_OK;
    const char *why = Mismatch(judged.journal.get(), length, judged.blockRead ? judged.block.get() : nullptr);
    judged.refused = why != nullptr;
    if (judged.refused) NVLOG_PLAIN("%s is not block 0's journal on this flash: %s; not used\n", kJournal.path, why);
    return true;
}

// Root keeps a refused journal aside, where no write replaces it.
void SetAside() {
    if (rename(kJournal.path, kRefusedBlock0JournalPath) != 0) return;
    SyncFolder(kJournal.folder);
    NVLOG_PLAIN("%s moved to %s\n", kJournal.path, kRefusedBlock0JournalPath);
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

// Root's journal that is not this flash's goes aside before a new one is
// saved over it.
void SetAsideIfRefused() {
    if (geteuid() != 0) return;
    const Descriptor file = OpenJournal();
    JudgedJournal judged;
    if (file.get() >= 0 && JudgeJournal(file, judged) && judged.refused) SetAside();
}

}  // namespace

int ReadBlock0(void *buf, uint32_t len) {
    const Descriptor file = len <= format::kEraseBlockSize ? OpenJournal() : Descriptor(-1);
    JudgedJournal judged;
    // Without a device there is no block for the journal to stand in for.
    if (file.get() < 0 || !JudgeJournal(file, judged) || judged.refused) {
        return ReadBlock(0, buf, static_cast<int>(len));
    }
    const bool whole = judged.blockRead && WholeBeside(judged.block.get(), judged.journal.get());
    if (!whole) NVLOG_PLAIN("block 0 was cut in its write: read from %s\n", kJournal.path);
    memcpy(buf, whole ? judged.block.get() : judged.journal.get(), len);
    return NVKEEP_OK;
}

int WriteBlock0(const uint8_t *image, const uint8_t *current) {
    HeapArray<uint8_t> read;
    if (current == nullptr) {
        SetAsideIfRefused();  // not replaced by the new journal
        read = NewBlock();
        if (!read) return NVKEEP_ERROR;
        if (ReadBlock0(read.get(), format::kEraseBlockSize) == NVKEEP_OK) current = read.get();
    }
    if (current != nullptr) {
        HeapArray<uint8_t> journal = NewJournal();
        if (!journal || InitMtd() != NVKEEP_OK) return NVKEEP_ERROR;
        MakeJournal(journal.get(), current, image);
        // Root's file of the group craft, which the processes that read the
        // flash belong to.
        struct stat access {};
        const struct group *craft = CraftGroup();
        access.st_uid = 0;
        access.st_gid = craft != nullptr ? craft->gr_gid : 0;
        access.st_mode = kJournalMode;
        const ReplaceResult saved = ReplaceDurably(kJournal, journal.get(), kJournalSize, kJournalMode, &access);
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
    JudgedJournal judged;
    if (!JudgeJournal(file, judged)) return Block0Repair::kCutKept;
    if (judged.refused) {
        SetAside();
        return Block0Repair::kNoCut;
    }
    if (judged.blockRead && WholeBeside(judged.block.get(), judged.journal.get())) {
        RemoveJournal();
        return Block0Repair::kNoCut;
    }
    if (ProgramAndCheck(judged.journal.get()) != NVKEEP_OK) return Block0Repair::kCutKept;
    NVLOG_PLAIN("block 0 written back from %s\n", kJournal.path);
    return Block0Repair::kWrittenBack;
}

}  // namespace nvkeep
