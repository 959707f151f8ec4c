// SPDX-License-Identifier: MIT
// Item store benchmarks: the record checksum beside zlib's CRC-32, and
// NvKeep_Read beside floors written apart from the library on a region of
// the same form in shared memory (a sequence-lock read with and without the
// checksum, a rwlock read; their own checksum and copy loops) and beside the
// stores a program could use instead: LMDB's mdb_get and SQLite's prepared
// SELECT by key, each reading a value of the same length into the caller's
// buffer. `ninja bench` interleaves the repetitions at random, so that a
// change of the machine's load hits every case alike; the table takes the
// minimum.
//
// The NvKeep_Read cases need the library's shared cache, so the library is
// loaded only inside a simulated device (`ninja bench` runs this program
// through bench_run_in_device); run by hand on the host they are skipped.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>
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
#include "format.h"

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
BENCHMARK(BM_CalcChecksum)->Arg(28)->Arg(nvkeep::format::kRawDataSize)->Apply(Repeated);

void BM_ZlibCrc32(benchmark::State &state) {
    auto bytes = TestBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ZlibCrc32)->Arg(28)->Arg(nvkeep::format::kRawDataSize)->Apply(Repeated);

// The floors of NvKeep_Read, written apart from the library: their own
// region, record, checksum and copy, so that what the library does beyond
// the work itself shows. The region has the library's form in shared
// memory: a sequence word (odd while a writer changes the region), the
// dirty bits, 297 records of a 28-byte text and its CRC-32. No writer runs
// here, so each read's first copy is whole.
struct FloorRecord {
    char text[28];
    uint32_t checksum;
};

struct FloorRegion {
    uint32_t sequence;
    uint32_t dirty[(kPeerItems + 31) / 32];
    pthread_rwlock_t rwlock;  // the rwlock floor's lock, shared between processes
    FloorRecord items[kPeerItems];
};

// CRC-32 (reflected polynomial 0xEDB88320, register from all ones, no final
// complement), sliced by eight: the textbook table method for short data.
struct FloorCrc {
    uint32_t table[8][256];
    FloorCrc() {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t crc = b;
            for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
            table[0][b] = crc;
        }
        for (int k = 1; k < 8; ++k)
            for (uint32_t b = 0; b < 256; ++b) table[k][b] = (table[k - 1][b] >> 8) ^ table[0][table[k - 1][b] & 0xFFu];
    }
};
const FloorCrc kFloorCrc;

inline uint32_t FloorChecksum(const char *text) {  // of the 28 bytes at text
    const auto &t = kFloorCrc.table;
    uint32_t crc = 0xFFFFFFFFu;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    for (int block = 0; block < 3; ++block, p += 8) {
        uint32_t low, high;
        memcpy(&low, p, 4);
        memcpy(&high, p + 4, 4);
        low ^= crc;
        crc = t[7][low & 0xFFu] ^ t[6][(low >> 8) & 0xFFu] ^ t[5][(low >> 16) & 0xFFu] ^ t[4][low >> 24] ^
              t[3][high & 0xFFu] ^ t[2][(high >> 8) & 0xFFu] ^ t[1][(high >> 16) & 0xFFu] ^ t[0][high >> 24];
    }
    for (int i = 0; i < 4; ++i) crc = t[0][(crc ^ *p++) & 0xFFu] ^ (crc >> 8);
    return crc;
}

FloorRegion &Floor() {
    static FloorRegion *region = [] {
        void *memory = mmap(nullptr, sizeof(FloorRegion), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) abort();
        auto *floor = new (memory) FloorRegion();
        pthread_rwlockattr_t shared;
        pthread_rwlockattr_init(&shared);
        pthread_rwlockattr_setpshared(&shared, PTHREAD_PROCESS_SHARED);
        pthread_rwlock_init(&floor->rwlock, &shared);
        pthread_rwlockattr_destroy(&shared);
        for (FloorRecord &record : floor->items) {
            memcpy(record.text, kBenchText, sizeof kBenchText);
            record.checksum = FloorChecksum(record.text);
        }
        return floor;
    }();
    return *region;
}

// A consistent copy of record `index` and its dirty bit, as a sequence-lock
// reader makes one: the sequence, the record's eight words and the dirty
// word, the sequence again.
inline bool FloorCopy(const FloorRegion &floor, uint32_t index, FloorRecord *copy) {
    using Word = uint32_t __attribute__((may_alias));
    for (;;) {
        const uint32_t seen = __atomic_load_n(&floor.sequence, __ATOMIC_ACQUIRE);
        if ((seen & 1u) != 0) continue;
        const auto *source = reinterpret_cast<const Word *>(&floor.items[index]);
        auto *target = reinterpret_cast<Word *>(copy);
        for (size_t i = 0; i < sizeof *copy / 4; ++i) target[i] = __atomic_load_n(&source[i], __ATOMIC_RELAXED);
        const bool dirty = (__atomic_load_n(&floor.dirty[index / 32], __ATOMIC_RELAXED) >> (index % 32) & 1u) != 0;
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&floor.sequence, __ATOMIC_RELAXED) == seen) return dirty;
    }
}

// The text up to its NUL (at most 27 characters) and the NUL into buffer.
inline int FloorCopyText(const FloorRecord &record, char *buffer, uint32_t size) {
    const size_t length = strnlen(record.text, sizeof record.text - 1);
    if (size <= length) return -1;
    memcpy(buffer, record.text, length);
    buffer[length] = '\0';
    return 0;
}

enum class FloorWork { kSequence, kSequenceChecksum, kRwlockChecksum };

// One read of the floor: the index test, the copy under the sequence or
// the read side of the rwlock, the checksum where asked, the text and its
// NUL, 1 for a dirty item.
template <FloorWork kWork>
inline int FloorRead(uint32_t index, char *buffer, uint32_t size) {
    FloorRegion &floor = Floor();
    if (index >= kPeerItems) return -1;
    FloorRecord copy;
    bool dirty;
    if (kWork == FloorWork::kRwlockChecksum) {
        pthread_rwlock_rdlock(&floor.rwlock);
        copy = floor.items[index];
        dirty = (floor.dirty[index / 32] >> (index % 32) & 1u) != 0;
        pthread_rwlock_unlock(&floor.rwlock);
    } else {
        dirty = FloorCopy(floor, index, &copy);
    }
    if (kWork != FloorWork::kSequence && FloorChecksum(copy.text) != copy.checksum) return -1;
    if (FloorCopyText(copy, buffer, size) != 0) return -1;
    return dirty ? 1 : 0;
}

template <FloorWork kWork>
void BM_ReadFloor(benchmark::State &state) {
    char buffer[28];
    for (auto _ : state) {
        benchmark::DoNotOptimize(FloorRead<kWork>(kPeerKey, buffer, sizeof buffer));
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK_TEMPLATE(BM_ReadFloor, FloorWork::kSequence)->Apply(Repeated);
BENCHMARK_TEMPLATE(BM_ReadFloor, FloorWork::kSequenceChecksum)->Apply(Repeated);
BENCHMARK_TEMPLATE(BM_ReadFloor, FloorWork::kRwlockChecksum)->Apply(Repeated);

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
    char buffer[nvkeep::format::kItemTextSize];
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

// LMDB with the store's 297 keys: one read-only transaction renewed and
// reset around each lookup, the way a long-lived reader uses it (MDB_NOTLS,
// so that the transaction's reader slot is not tied to the thread); the
// value is copied out before the reset.
void BM_LmdbGet(benchmark::State &state) {
    const char *folder = "/tmp/bench-lmdb-get";
    mkdir(folder, 0700);
    MDB_env *env = nullptr;
    MDB_dbi dbi = 0;
    MDB_txn *txn = nullptr;
    bool ready = mdb_env_create(&env) == 0 && mdb_env_set_mapsize(env, 1u << 20) == 0 &&
                 mdb_env_open(env, folder, MDB_NOSYNC | MDB_NOTLS, 0600) == 0 &&
                 mdb_txn_begin(env, nullptr, 0, &txn) == 0 &&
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
        char buffer[nvkeep::format::kItemTextSize];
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
        char buffer[nvkeep::format::kItemTextSize];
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
