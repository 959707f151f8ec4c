// SPDX-License-Identifier: MIT
// Item store benchmarks: the record checksum beside zlib's CRC-32, and
// NvKeep_Read beside a floor made of its work alone on a region of the same
// form in shared memory (index test, read lock, the library's RetrieveItem,
// dirty bit, unlock) and beside the stores a
// program could use instead: LMDB's mdb_get and SQLite's prepared SELECT by
// key, each reading a value of the same length into the caller's buffer.
// `ninja bench` interleaves the repetitions at random, so that a change of
// the machine's load hits every case alike; the table takes the minimum.
//
// The NvKeep_Read cases need the library's shared cache, so the library is
// loaded only inside a simulated device (`ninja bench` runs this program
// through bench_run_in_device); run by hand on the host they are skipped.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "item.h"
#include "settings_block.h"

namespace {

using ReadCall = int (*)(uint32_t, char *, uint32_t);
using WriteCall = int (*)(uint32_t, const char *);

constexpr char kBenchText[] = "bench value of 21 chr";  // as long as a typical address or serial
constexpr unsigned kPeerItems = 297;  // rows of the peers' stores
constexpr unsigned kPeerKey = 31;     // the item read, as NvKeep_Read's second case

// Fifteen repetitions, reported by median and minimum.
void Repeated(benchmark::internal::Benchmark *benchmark) {
    benchmark->Repetitions(15)->ReportAggregatesOnly(true)->ComputeStatistics(
        "min", [](const std::vector<double> &values) { return *std::min_element(values.begin(), values.end()); });
}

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
BENCHMARK(BM_CalcChecksum)->Arg(28)->Arg(nvkeep::kRawDataSize)->Apply(Repeated);

void BM_ZlibCrc32(benchmark::State &state) {
    auto bytes = TestBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ZlibCrc32)->Arg(28)->Arg(nvkeep::kRawDataSize)->Apply(Repeated);

// The floor's region: a sequence word, dirty bits and records in shared
// memory, as in the library's region, mapped once. Readers of the library
// take no lock: they read the sequence, copy the record and its dirty bit
// word by word, and check that the sequence did not change.
struct FloorRegion {
    uint32_t sequence;
    uint32_t dirty[(kPeerItems + 31) / 32];
    nvkeep::ItemRecord items[kPeerItems];
};

FloorRegion &Floor() {
    static FloorRegion *region = [] {
        void *memory = mmap(nullptr, sizeof(FloorRegion), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) abort();
        auto *floor = new (memory) FloorRegion();
        for (unsigned i = 0; i < kPeerItems; ++i) nvkeep::StoreItem(kBenchText, &floor->items[i]);
        return floor;
    }();
    return *region;
}

using FloorWord = uint32_t __attribute__((may_alias));

// One consistent copy of a record and its dirty bit, as a sequence-lock
// reader makes it (no writer runs here, so the first copy is whole).
inline bool FloorCopy(const FloorRegion &floor, uint32_t index, nvkeep::ItemRecord *copy) {
    for (;;) {
        const uint32_t seen = __atomic_load_n(&floor.sequence, __ATOMIC_ACQUIRE);
        if ((seen & 1u) != 0) continue;
        const auto *source = reinterpret_cast<const FloorWord *>(&floor.items[index]);
        auto *target = reinterpret_cast<FloorWord *>(copy);
        for (size_t i = 0; i < sizeof *copy / sizeof(uint32_t); ++i) target[i] = __atomic_load_n(&source[i], __ATOMIC_RELAXED);
        const bool dirty = (__atomic_load_n(&floor.dirty[index / 32], __ATOMIC_RELAXED) >> (index % 32) & 1u) != 0;
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&floor.sequence, __ATOMIC_RELAXED) == seen) return dirty;
    }
}

// The work of NvKeep_Read on the floor's region: the index test, the
// consistent copy, the library's own RetrieveItem (checksum, bounded
// length, copy with its NUL), the dirty bit.
inline int FloorReadWork(uint32_t index, char *buffer, uint32_t size) {
    FloorRegion &floor = Floor();
    if (index >= kPeerItems) return -1;
    nvkeep::ItemRecord copy;
    const bool dirty = FloorCopy(floor, index, &copy);
    int result = nvkeep::RetrieveItem(&copy, buffer, size);
    if (result == 0 && dirty) result = 1;
    return result;
}

// The floor inline; the second floor checks the checksum and copies a fixed
// length, without finding the text's end.
template <bool kFixedCopy>
void BM_ReadFloor(benchmark::State &state) {
    FloorRegion &floor = Floor();
    char buffer[nvkeep::kItemTextSize];
    for (auto _ : state) {
        if (kFixedCopy) {
            nvkeep::ItemRecord copy;
            FloorCopy(floor, kPeerKey, &copy);
            benchmark::DoNotOptimize(nvkeep::CalcChecksum(copy.text, nvkeep::kItemTextSize) == copy.checksum);
            memcpy(buffer, copy.text, sizeof kBenchText);
        } else {
            benchmark::DoNotOptimize(FloorReadWork(kPeerKey, buffer, sizeof buffer));
        }
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK_TEMPLATE(BM_ReadFloor, false)->Apply(Repeated);
BENCHMARK_TEMPLATE(BM_ReadFloor, true)->Apply(Repeated);

// The first floor's work as a function called through a pointer, the way a
// program calls the library: the floor's share of the call itself.
__attribute__((noinline)) int FloorRead(uint32_t index, char *buffer, uint32_t size) {
    return FloorReadWork(index, buffer, size);
}

void BM_ReadFloorCalled(benchmark::State &state) {
    ReadCall volatile read = FloorRead;  // volatile: the compiler cannot inline the call
    char buffer[nvkeep::kItemTextSize];
    for (auto _ : state) {
        benchmark::DoNotOptimize(read(kPeerKey, buffer, sizeof buffer));
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_ReadFloorCalled)->Apply(Repeated);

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
BENCHMARK(BM_NvKeepRead)->Arg(30)->Arg(31)->Apply(Repeated);

// LMDB: one read transaction renewed and reset around each lookup, the
// way a long-lived reader uses it; the value is copied out before the reset.
void BM_LmdbGet(benchmark::State &state) {
    const char *folder = "/tmp/bench-lmdb-get";
    mkdir(folder, 0700);
    MDB_env *env = nullptr;
    MDB_dbi dbi = 0;
    MDB_txn *txn = nullptr;
    bool ready = mdb_env_create(&env) == 0 && mdb_env_set_mapsize(env, 1u << 20) == 0 &&
                 mdb_env_open(env, folder, MDB_NOSYNC, 0600) == 0 && mdb_txn_begin(env, nullptr, 0, &txn) == 0 &&
                 mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi) == 0;
    for (unsigned key = 0; ready && key < kPeerItems; ++key) {
        MDB_val k{sizeof key, &key}, v{sizeof kBenchText, const_cast<char *>(kBenchText)};
        ready = mdb_put(txn, dbi, &k, &v, 0) == 0;
    }
    ready = ready && mdb_txn_commit(txn) == 0 && mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0;
    if (!ready) {
        state.SkipWithError("cannot set up LMDB");
    } else {
        mdb_txn_reset(txn);
        unsigned key = kPeerKey;
        char buffer[nvkeep::kItemTextSize];
        for (auto _ : state) {
            MDB_val k{sizeof key, &key}, v{0, nullptr};
            mdb_txn_renew(txn);
            if (mdb_get(txn, dbi, &k, &v) == 0 && v.mv_size <= sizeof buffer) memcpy(buffer, v.mv_data, v.mv_size);
            mdb_txn_reset(txn);
            benchmark::DoNotOptimize(buffer);
        }
        mdb_txn_abort(txn);
    }
    mdb_env_close(env);
}
BENCHMARK(BM_LmdbGet)->Apply(Repeated);

// SQLite in memory: a prepared SELECT by integer primary key, bound, stepped
// and reset for each lookup.
void BM_SqliteSelect(benchmark::State &state) {
    sqlite3 *db = nullptr;
    sqlite3_stmt *select = nullptr;
    bool ready = sqlite3_open(":memory:", &db) == SQLITE_OK &&
                 sqlite3_exec(db, "CREATE TABLE items(id INTEGER PRIMARY KEY, value TEXT)", nullptr, nullptr,
                              nullptr) == SQLITE_OK;
    for (unsigned key = 0; ready && key < kPeerItems; ++key) {
        char insert[100];
        snprintf(insert, sizeof insert, "INSERT INTO items VALUES(%u, '%s')", key, kBenchText);
        ready = sqlite3_exec(db, insert, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ready = ready && sqlite3_prepare_v2(db, "SELECT value FROM items WHERE id = ?", -1, &select, nullptr) == SQLITE_OK;
    if (!ready) {
        state.SkipWithError("cannot set up SQLite");
    } else {
        char buffer[nvkeep::kItemTextSize];
        for (auto _ : state) {
            sqlite3_bind_int(select, 1, kPeerKey);
            if (sqlite3_step(select) == SQLITE_ROW) {
                const int length = sqlite3_column_bytes(select, 0);
                if (length < static_cast<int>(sizeof buffer))
                    memcpy(buffer, sqlite3_column_text(select, 0), static_cast<size_t>(length) + 1);
            }
            sqlite3_reset(select);
            benchmark::DoNotOptimize(buffer);
        }
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
}
BENCHMARK(BM_SqliteSelect)->Apply(Repeated);

}  // namespace

BENCHMARK_MAIN();
