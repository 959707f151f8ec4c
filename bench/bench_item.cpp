// Item store benchmarks: the record checksum beside zlib's CRC-32, and
// NvKeep_Read beside a floor made of its mandated work alone (read lock,
// unlock, checksum of the 28 text bytes, copy).
//
// The NvKeep_Read cases need the library's shared cache, so the library is
// loaded only inside a simulated device (`ninja bench` runs this program
// through bench_run_in_device); run by hand on the host they are skipped.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "item.h"
#include "settings_block.h"

namespace {

using ReadCall = int (*)(uint32_t, char *, uint32_t);
using WriteCall = int (*)(uint32_t, const char *);

constexpr char kBenchText[] = "bench value of 21 chr";  // as long as a typical address or serial

std::vector<unsigned char> TestBytes(size_t length) {
    std::vector<unsigned char> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i * 131u + 7u);
    return bytes;
}

void BM_CalcChecksum(benchmark::State &state) {
    auto bytes = TestBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(nvkeep::CalcChecksum(bytes.data(), static_cast<uint32_t>(bytes.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CalcChecksum)->Arg(28)->Arg(nvkeep::kRawDataSize)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ZlibCrc32(benchmark::State &state) {
    auto bytes = TestBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ZlibCrc32)->Arg(28)->Arg(nvkeep::kRawDataSize)->Repetitions(5)->ReportAggregatesOnly(true);

// The work NvKeep_Read cannot avoid, on a lock of the same kind: take the
// read lock, check the record's checksum, copy the text with its NUL
// (finding its end first, or, with a fixed length, not), release the lock.
template <bool kFixedCopy>
void BM_ReadFloor(benchmark::State &state) {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_t lock;
    pthread_rwlock_init(&lock, &attr);
    pthread_rwlockattr_destroy(&attr);

    nvkeep::ItemRecord record;
    nvkeep::StoreItem(kBenchText, &record);
    char buffer[nvkeep::kItemTextSize];
    for (auto _ : state) {
        pthread_rwlock_rdlock(&lock);
        benchmark::DoNotOptimize(nvkeep::CalcChecksum(record.text, nvkeep::kItemTextSize) == record.checksum);
        if (kFixedCopy) {
            memcpy(buffer, record.text, sizeof kBenchText);
        } else {
            memcpy(buffer, record.text, strlen(record.text) + 1);
        }
        benchmark::DoNotOptimize(buffer);
        pthread_rwlock_unlock(&lock);
    }
    pthread_rwlock_destroy(&lock);
}
BENCHMARK_TEMPLATE(BM_ReadFloor, false)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_ReadFloor, true)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_NvKeepRead(benchmark::State &state) {
    if (getenv("NVKEEP_BENCH_DEVICE") == nullptr) {
        state.SkipWithError("needs a simulated device: run `ninja bench`");
        return;
    }
    // Loading the library opens (and here creates) the device's cache.
    void *library = dlopen(NVKEEP_LIBRARY_PATH, RTLD_NOW);
    if (library == nullptr) {
        state.SkipWithError(dlerror());
        return;
    }
    auto read = reinterpret_cast<ReadCall>(dlsym(library, "NvKeep_Read"));
    auto write = reinterpret_cast<WriteCall>(dlsym(library, "NvKeep_Write"));
    // Items 30 and 31 live in the cache alone; on x86_64 the record of 30
    // straddles two cache lines and that of 31 does not.
    const auto item = static_cast<uint32_t>(state.range(0));
    char buffer[nvkeep::kItemTextSize];
    // The first write over the never-filled record reports its checksum.
    if (read == nullptr || write == nullptr || write(item, kBenchText) != 0 || read(item, buffer, sizeof buffer) < 0) {
        state.SkipWithError("the library has no usable cache here");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(read(item, buffer, sizeof buffer));
        benchmark::DoNotOptimize(buffer);
    }
    // The library stays loaded: it has no unload action.
}
BENCHMARK(BM_NvKeepRead)->Arg(30)->Arg(31)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
