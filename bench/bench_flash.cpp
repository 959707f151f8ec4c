// SPDX-License-Identifier: MIT
// Flash benchmarks, run inside a simulated device (`ninja bench`):
// - Flash_Partition_Read of a 1 MiB image of the pair beside a floor made
//   of its mandated work alone on the same device: one bad-block request
//   and one pread per block, one SHA-256 of the data;
// - the commit of one changed settings item and of one nvdata item, with
//   the flash requests each commit makes (from the stand-in's counters);
// - the flash tiers' share of loading a fresh region: the settings copy and
//   the factory block;
// - the ECC check of a block read (two ECCGETSTATS) beside the block read.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "flash_control.h"

#include "in_device.h"
#include "owners.h"

namespace {

using PartitionCall = int (*)(uint32_t, void *, uint32_t);
using PartitionWriteCall = int (*)(uint32_t, const void *, uint32_t);
using WriteCommitCall = int (*)(uint32_t, const char *);

constexpr uint32_t kBlock = 131072;
constexpr uint32_t kImageBytes = 1048576;  // record and data of the pair image read
constexpr uint32_t kRecordLength = 140;
constexpr uint32_t kPairPartition = 8;
constexpr uint32_t kPairFirstBlock = 24;  // partition 8 in the stand-in's default layout

struct Library {
    PartitionCall read = nullptr;
    PartitionWriteCall write = nullptr;
    WriteCommitCall writeCommit = nullptr;
    bool pairImageReady = false;
};

// The library, loaded once; null (with the reason set) outside a device.
Library *Load(benchmark::State &state) {
    static Library library;
    static const char *failure = nullptr;
    static bool tried = false;
    if (!tried) {
        tried = true;
        if (bench::DeviceLibrary() == nullptr) {
            failure = bench::kNeedsDevice;
        } else {
            library.read = bench::LibraryCall<PartitionCall>("Flash_Partition_Read");
            library.write = bench::LibraryCall<PartitionWriteCall>("Flash_Partition_Write");
            library.writeCommit = bench::LibraryCall<WriteCommitCall>("NvKeep_WriteCommit");
        }
    }
    if (failure != nullptr) {
        state.SkipWithError(failure);
        return nullptr;
    }
    return &library;
}

std::vector<uint8_t> PairImage() {
    std::vector<uint8_t> stream(kImageBytes);
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 151u + 3u);
    const uint32_t dataLength = kImageBytes - kRecordLength, kind = 1;
    std::memcpy(&stream[0], &kRecordLength, 4);
    std::memcpy(&stream[4], &dataLength, 4);
    std::memcpy(&stream[8], &kind, 4);
    std::memset(&stream[12], 0, 96);
    std::memcpy(&stream[12], "bench-1", 7);
    unsigned int length = 0;
    EVP_Digest(stream.data() + kRecordLength, dataLength, &stream[108], &length, EVP_sha256(), nullptr);
    return stream;
}

// Puts a 1 MiB image into partition 8 through the library.
bool PreparePairImage(Library &library, benchmark::State &state) {
    if (library.pairImageReady) return true;
    const std::vector<uint8_t> image = PairImage();
    if (library.write(kPairPartition, image.data(), kImageBytes) != 0 ||
        library.read(kPairPartition, std::vector<uint8_t>(kImageBytes).data(), kImageBytes) != 0) {
        state.SkipWithError("cannot write the pair image");
        return false;
    }
    library.pairImageReady = true;
    return true;
}

void BM_PartitionReadPair(benchmark::State &state) {
    Library *library = Load(state);
    if (library == nullptr || !PreparePairImage(*library, state)) return;
    std::vector<uint8_t> buffer(kImageBytes);
    for (auto _ : state) {
        if (library->read(kPairPartition, buffer.data(), kImageBytes) != 0) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytes);
}
BENCHMARK(BM_PartitionReadPair)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The same blocks, tests and digest with nothing around them.
void BM_PartitionReadPairFloor(benchmark::State &state) {
    Library *library = Load(state);
    if (library == nullptr || !PreparePairImage(*library, state)) return;
    const nvkeep::Descriptor mtd(open("/dev/mtd0", O_RDONLY | O_CLOEXEC));
    if (!mtd) {
        state.SkipWithError("cannot open /dev/mtd0");
        return;
    }
    std::vector<uint8_t> buffer(kImageBytes);
    uint8_t digest[32];
    for (auto _ : state) {
        for (uint32_t i = 0; i < kImageBytes / kBlock; ++i) {
            __kernel_loff_t offset = int64_t{kPairFirstBlock + i} * kBlock;
            benchmark::DoNotOptimize(ioctl(mtd.get(), MEMGETBADBLOCK, &offset));
            if (pread(mtd.get(), buffer.data() + size_t{i} * kBlock, kBlock, static_cast<off_t>(offset)) != kBlock)
                state.SkipWithError("read failed");
        }
        unsigned int length = 0;
        EVP_Digest(buffer.data() + kRecordLength, kImageBytes - kRecordLength, digest, &length, EVP_sha256(),
                   nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytes);
}
BENCHMARK(BM_PartitionReadPairFloor)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Flash requests per iteration, from the stand-in's counters.
struct FlashOps {
    nvsim::FlashControlMap control;
    uint64_t reads = 0, erases = 0, programs = 0;

    FlashOps() {
        try {
            control = nvsim::FlashControlMap("/sim/flash/control");
        } catch (...) {
        }
    }
    void sample(bool into) {
        if (!control.mapped()) return;
        uint64_t r = 0, e = 0, p = 0;
        const nvsim::FlashControlBlock &block = control.block();
        for (uint32_t i = 0; i < block.blocks; ++i) {
            r += nvsim::LoadField(block.counters[i].reads);
            e += nvsim::LoadField(block.counters[i].erases);
            p += nvsim::LoadField(block.counters[i].programs);
        }
        const int sign = into ? 1 : -1;
        reads += static_cast<uint64_t>(sign) * r;
        erases += static_cast<uint64_t>(sign) * e;
        programs += static_cast<uint64_t>(sign) * p;
    }
    void report(benchmark::State &state) {
        const auto per = [&state](uint64_t count) {
            return benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
        };
        state.counters["read requests"] = per(reads);
        state.counters["erases"] = per(erases);
        state.counters["programs"] = per(programs);
    }
};

void CommitItem(benchmark::State &state, uint32_t item) {
    Library *library = Load(state);
    if (library == nullptr) return;
    FlashOps ops;
    ops.sample(false);
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        if (library->writeCommit(item, flip ? "bench-a" : "bench-b") != 0) state.SkipWithError("commit failed");
    }
    ops.sample(true);
    ops.report(state);
}

void BM_CommitSettingsItem(benchmark::State &state) { CommitItem(state, 140); }
BENCHMARK(BM_CommitSettingsItem)->Unit(benchmark::kMillisecond);

void BM_CommitNvdataItem(benchmark::State &state) { CommitItem(state, 5); }
BENCHMARK(BM_CommitNvdataItem)->Unit(benchmark::kMillisecond);

// The flash tiers' reads when a fresh region is loaded.
void LoadTier(benchmark::State &state, uint32_t partition) {
    Library *library = Load(state);
    if (library == nullptr) return;
    std::vector<uint8_t> block(kBlock);
    for (auto _ : state) {
        if (library->read(partition, block.data(), kBlock) != 0) state.SkipWithError("read failed");
    }
}

void BM_LoadSettingsTier(benchmark::State &state) { LoadTier(state, 4); }
BENCHMARK(BM_LoadSettingsTier)->Unit(benchmark::kMicrosecond);

void BM_LoadFactoryTier(benchmark::State &state) { LoadTier(state, 0); }
BENCHMARK(BM_LoadFactoryTier)->Unit(benchmark::kMicrosecond);

// The ECC check of a block read: the two ECCGETSTATS requests around it,
// timed on their own; "share" is their part of a library block read of a
// settings copy measured in the same run (BM_LoadSettingsTier's work).
void BM_EccCheckOfABlockRead(benchmark::State &state) {
    Library *library = Load(state);
    if (library == nullptr) return;
    const nvkeep::Descriptor mtd(open("/dev/mtd0", O_RDONLY | O_CLOEXEC));
    if (!mtd) {
        state.SkipWithError("cannot open /dev/mtd0");
        return;
    }
    mtd_ecc_stats stats{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(ioctl(mtd.get(), ECCGETSTATS, &stats));
        benchmark::DoNotOptimize(ioctl(mtd.get(), ECCGETSTATS, &stats));
    }
    const auto seconds = [](auto work, int rounds) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) work();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
    };
    std::vector<uint8_t> block(kBlock);
    const double check = seconds([&] {
        benchmark::DoNotOptimize(ioctl(mtd.get(), ECCGETSTATS, &stats));
        benchmark::DoNotOptimize(ioctl(mtd.get(), ECCGETSTATS, &stats));
    }, 2000);
    const double read = seconds([&] { benchmark::DoNotOptimize(library->read(4, block.data(), kBlock)); }, 500);
    state.counters["check us"] = check * 1e6;
    state.counters["block read us"] = read * 1e6;
    state.counters["share"] = check / read;
}
BENCHMARK(BM_EccCheckOfABlockRead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
