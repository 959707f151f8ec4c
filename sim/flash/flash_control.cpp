// SPDX-License-Identifier: MIT
// Creating and mapping the flash stand-in's control file.
#include "flash_control.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "owners.h"

namespace nvsim {
namespace {

// Creates the control file with its starting values, maps it shared, and resets fields in a live
// mapping. CreateFlashControl accepts only a geometry that divides evenly and fits the block's
// fixed arrays, then writes the whole block in one pass. FlashControlMap and MapFlashControl both
// map through MapOrThrow, which checks length and magic, but only the former unmaps again. The
// reset functions use StoreField because another process may be using the same fields.
bool GeometryFits(uint32_t size, uint32_t eraseSize, uint32_t pageSize) {
    // Zero must be ruled out before the remainders below divide by these values.
    if (eraseSize == 0 || pageSize == 0 || size == 0) return false;
    if (eraseSize % pageSize != 0 || size % eraseSize != 0) return false;
    // A flash of 134217728 bytes with 131072-byte blocks and 2048-byte pages just fits: 1024
    // blocks of 64 pages.
    return size / eraseSize <= kMaxBlocks && eraseSize / pageSize <= kMaxPagesPerBlock;
}

FlashControlBlock *MapOrThrow(const std::string &path) {
    const nvkeep::Descriptor file(open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!file) throw std::runtime_error("cannot open flash control " + path + ": " + strerror(errno));
    struct stat st {};
    // Checked before mapping, since touching mapped pages beyond the end of a file raises SIGBUS.
    if (fstat(file.get(), &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(FlashControlBlock))
        throw std::runtime_error("flash control " + path + " is too short");
    void *address = mmap(nullptr, sizeof(FlashControlBlock), PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    if (address == MAP_FAILED) throw std::runtime_error("cannot map flash control " + path + ": " + strerror(errno));
    auto *control = static_cast<FlashControlBlock *>(address);
    if (control->magic != kFlashControlMagic) {
        // No owner holds the mapping yet, so it has to be released before throwing. The descriptor
        // closes itself, and a successful mapping stays valid after that.
        munmap(address, sizeof(FlashControlBlock));
        throw std::runtime_error("flash control " + path + " has no magic");
    }
    return control;
}

}  // namespace

bool CreateFlashControl(const std::string &path, uint32_t size, uint32_t eraseSize, uint32_t pageSize) {
    if (!GeometryFits(size, eraseSize, pageSize)) {
        errno = EINVAL;
        return false;
    }
    auto control = std::make_unique<FlashControlBlock>();
    std::memset(control.get(), 0, sizeof(FlashControlBlock));
    control->magic = kFlashControlMagic;
    control->size = size;
    control->eraseSize = eraseSize;
    control->pageSize = pageSize;
    control->blocks = size / eraseSize;
    control->unlockDefaultErrno = EOPNOTSUPP;
    // These three need -1 for "off" because 0 has a meaning: cutAfterOps 0 cuts the very next
    // operation, and stuckBlock 0 names the first block.
    control->cutAfterOps = -1;
    control->cutPages = -1;
    control->stuckBlock = -1;

    // Truncation shrinks an existing file under anyone who has it mapped, so this must run while
    // nobody does.
    const nvkeep::Descriptor file(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file) return false;
    const auto *bytes = reinterpret_cast<const char *>(control.get());
    size_t done = 0;
    while (done < sizeof(FlashControlBlock)) {
        ssize_t n = write(file.get(), bytes + done, sizeof(FlashControlBlock) - done);
        if (n < 0 && errno == EINTR) continue;
        // A failure here leaves a short file, which MapOrThrow refuses.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

FlashControlMap::FlashControlMap(const std::string &path) : block_(MapOrThrow(path)) {}

FlashControlMap::~FlashControlMap() {
    if (block_ != nullptr) munmap(block_, sizeof(FlashControlBlock));
}

FlashControlMap::FlashControlMap(FlashControlMap &&other) noexcept : block_(other.block_) {
    // Leaves a single owner, so the block is unmapped once.
    other.block_ = nullptr;
}

FlashControlMap &FlashControlMap::operator=(FlashControlMap &&other) noexcept {
    // Without this test, self-assignment would unmap the block it is about to keep. References
    // taken from the old block() end with the assignment.
    if (this != &other) {
        if (block_ != nullptr) munmap(block_, sizeof(FlashControlBlock));
        block_ = other.block_;
        other.block_ = nullptr;
    }
    return *this;
}

FlashControlBlock &MapFlashControl(const std::string &path) { return *MapOrThrow(path); }

void PowerOnFlash(FlashControlBlock &control) {
    StoreField(control.cutAfterOps, -1);
    // The u suffix is required: StoreField deduces one type from both arguments, and a plain 0
    // would not match uint32_t.
    StoreField(control.opCount, 0u);
    StoreField(control.eccCorrected, 0u);
    StoreField(control.eccFailed, 0u);
    // Stored last, so whoever loads dead as 0 also sees the cut cancelled and the counts cleared.
    // Faults, cutPages and the per-block counters are left alone.
    StoreField(control.dead, 0u);
}

void ResetFlashCounters(FlashControlBlock &control) {
    // Each field is stored on its own, so requests served meanwhile may leave some counts above
    // zero.
    for (BlockCounters &counters : control.counters) {
        StoreField(counters.reads, 0u);
        StoreField(counters.erases, 0u);
        StoreField(counters.programs, 0u);
    }
}

}  // namespace nvsim
