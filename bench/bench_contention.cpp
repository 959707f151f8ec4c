// SPDX-License-Identifier: MIT
// Readers in several processes, run inside a simulated device (`ninja bench`):
// - N processes (1, 2, 4, 8), each pinned to a core in turn, reading one
//   item as fast as they can, for NvKeep_Read and for LMDB's mdb_get: total
//   reads per second;
// - the slowest of the reads made while another process commits every
//   10 ms, and how many took longer than 100 µs: NvKeep_Read while a
//   settings item is committed to the flash, NvKeep_Read_Buffer of a
//   280-byte value while such values are written and committed with
//   NvKeep_Write_Buffer, and mdb_get while a value is committed to LMDB's
//   file.
// LMDB holds the store's 297 keys. The processes are forks of this one;
// each LMDB process opens the environment itself, as LMDB requires, the
// readers read-only with MDB_NOTLS and one read transaction that they reset
// and renew around each lookup.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <lmdb.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "in_device.h"
#include "owners.h"

namespace {

using ReadCall = int (*)(uint32_t, char *, uint32_t);
using WriteCall = int (*)(uint32_t, const char *);
using ReadBufferCall = int (*)(void *, uint32_t, uint32_t);
using WriteBufferCall = int (*)(const void *, uint32_t, uint32_t);

constexpr char kText[] = "bench value of 21 chr";
constexpr uint32_t kReadItem = 31;      // lives in the cache alone
constexpr uint32_t kCommitItem = 140;   // a settings item: its commit writes two flash blocks
constexpr uint32_t kStoreItems = 297;   // LMDB's keys, as many as the store's items
constexpr uint32_t kValueBase = 115;    // a settings value's base, as the first root file system's record
constexpr uint32_t kValueLength = 280;  // the longest such record: 21 chunks, 115..125 and 137..146
constexpr const char *kLmdbFolder = "/tmp/bench-lmdb-contention";
constexpr int64_t kReadingNs = 500'000'000;   // each reader's run
constexpr int64_t kCommitGapNs = 10'000'000;  // between the starts of two commits
constexpr int64_t kWatchNs = 2'000'000'000;   // reads watched while commits go on
constexpr int64_t kSlowReadNs = 100'000;      // a read slower than this is counted

using bench::NowNs;

struct Library {
    ReadCall read = nullptr;
    WriteCall write = nullptr;
    WriteCall writeCommit = nullptr;
    ReadBufferCall readBuffer = nullptr;
    WriteBufferCall writeBuffer = nullptr;
};

// A value of kValueLength bytes, different for each generation.
struct Value {
    uint8_t bytes[kValueLength];
    explicit Value(unsigned generation) {
        for (uint32_t i = 0; i < kValueLength; ++i) bytes[i] = static_cast<uint8_t>(i * 7u + generation);
    }
};

// The library, loaded once with item kReadItem written; null outside a device.
const Library *Load(benchmark::State &state) {
    static Library library;
    static bool tried = false, usable = false;
    if (!tried) {
        tried = true;
        library.read = bench::LibraryCall<ReadCall>("NvKeep_Read");
        library.write = bench::LibraryCall<WriteCall>("NvKeep_Write");
        library.writeCommit = bench::LibraryCall<WriteCall>("NvKeep_WriteCommit");
        library.readBuffer = bench::LibraryCall<ReadBufferCall>("NvKeep_Read_Buffer");
        library.writeBuffer = bench::LibraryCall<WriteBufferCall>("NvKeep_Write_Buffer");
        char buffer[28];
        Value value(0);
        usable = library.read && library.write && library.writeCommit && library.readBuffer &&
                 library.writeBuffer && library.write(kReadItem, kText) == 0 &&
                 library.read(kReadItem, buffer, sizeof buffer) >= 0 &&
                 library.writeBuffer(value.bytes, kValueLength, kValueBase) == 0;
    }
    if (!usable) {
        state.SkipWithError(bench::kNeedsDevice);
        return nullptr;
    }
    return &library;
}

// One LMDB environment per process: the setup fills keys 0..296, readers
// open it read-only.
struct Lmdb {
    MDB_env *env = nullptr;
    MDB_dbi dbi = 0;
    MDB_txn *reader = nullptr;

    enum Use { kFill, kRead, kCommit };
    bool open(Use use) {
        mkdir(kLmdbFolder, 0700);
        const unsigned flags = MDB_NOTLS | (use == kRead ? MDB_RDONLY : 0u);
        MDB_txn *txn = nullptr;
        if (mdb_env_create(&env) != 0 || mdb_env_set_mapsize(env, 1u << 20) != 0 ||
            mdb_env_set_maxreaders(env, 64) != 0 || mdb_env_open(env, kLmdbFolder, flags, 0600) != 0 ||
            mdb_txn_begin(env, nullptr, use == kRead ? MDB_RDONLY : 0u, &txn) != 0 ||
            mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi) != 0)
            return false;
        for (uint32_t key = 0; use == kFill && key < kStoreItems; ++key) {
            MDB_val k{sizeof key, &key}, v{sizeof kText, const_cast<char *>(kText)};
            if (mdb_put(txn, dbi, &k, &v, 0) != 0) return false;
        }
        if (mdb_txn_commit(txn) != 0 || mdb_txn_begin(env, nullptr, MDB_RDONLY, &reader) != 0) return false;
        mdb_txn_reset(reader);
        return true;
    }
    ~Lmdb() {
        if (reader != nullptr) mdb_txn_abort(reader);
        if (env != nullptr) mdb_env_close(env);
    }
    // One lookup as BM_LmdbGet does it: renew, get, copy out, reset.
    bool get(char (&buffer)[28]) {
        uint32_t key = kReadItem;
        MDB_val k{sizeof key, &key}, v{0, nullptr};
        mdb_txn_renew(reader);
        const bool found = mdb_get(reader, dbi, &k, &v) == 0 && v.mv_size <= sizeof buffer;
        if (found) memcpy(buffer, v.mv_data, v.mv_size);
        mdb_txn_reset(reader);
        return found;
    }
    bool commit(const char *text) {
        MDB_txn *txn = nullptr;
        uint32_t key = kCommitItem;
        MDB_val k{sizeof key, &key}, v{strlen(text) + 1, const_cast<char *>(text)};
        if (mdb_txn_begin(env, nullptr, 0, &txn) != 0) return false;
        if (mdb_put(txn, dbi, &k, &v, 0) != 0) {
            mdb_txn_abort(txn);
            return false;
        }
        return mdb_txn_commit(txn) == 0;
    }
};

enum class Store { kNvKeep, kNvKeepBuffer, kLmdb };

// A pipe's two ends, closed when it leaves scope.
struct Pipe {
    nvkeep::Descriptor readEnd, writeEnd;
};

bool OpenPipe(Pipe &ends) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    ends.readEnd.reset(fds[0]);
    ends.writeEnd.reset(fds[1]);
    return true;
}

// The cores this process may run on.
int UsableCores() {
    cpu_set_t allowed;
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
}

// Keeps the calling process on one core (core index modulo the cores it
// may use), so that readers spread over the cores as far as they go.
void PinToCore(int index) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    const int cores = CPU_COUNT(&allowed);
    int seen = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && cores > 0; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed) || seen++ != index % cores) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        return;
    }
}

// A reader process: pinned, waits for the start byte, reads until its time
// is up and writes the number of reads to the pipe.
[[noreturn]] void Reader(Store store, const Library *library, int index, int start, int result) {
    PinToCore(index);
    char buffer[28];
    uint64_t reads = 0;
    Lmdb lmdb;
    bool ok = store == Store::kNvKeep || lmdb.open(Lmdb::kRead);
    char go = 0;
    ok = ok && read(start, &go, 1) == 1;
    const int64_t end = NowNs() + kReadingNs;
    while (ok) {
        for (int i = 0; i < 256; ++i) {
            ok = (store == Store::kNvKeep ? library->read(kReadItem, buffer, sizeof buffer) >= 0 : lmdb.get(buffer)) && ok;
        }
        reads += 256;
        if (NowNs() >= end) break;
    }
    if (!ok) reads = 0;
    _exit(write(result, &reads, sizeof reads) == sizeof reads ? 0 : 1);
}

// LMDB's store filled, before its readers and committer open it; false,
// with the benchmark skipped, when it cannot be.
bool FillLmdb(benchmark::State &state) {
    Lmdb setup;
    if (setup.open(Lmdb::kFill)) return true;
    state.SkipWithError("cannot set up LMDB");
    return false;
}

void Readers(benchmark::State &state, Store store) {
    const Library *library = Load(state);
    if (library == nullptr || (store == Store::kLmdb && !FillLmdb(state))) return;
    const int processes = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Pipe start, result;
        if (!OpenPipe(start) || !OpenPipe(result)) {
            state.SkipWithError("pipe failed");
            break;
        }
        std::vector<pid_t> children;
        for (int i = 0; i < processes; ++i) {
            const pid_t pid = fork();
            if (pid == 0) Reader(store, library, i, start.readEnd.get(), result.writeEnd.get());
            if (pid > 0) children.push_back(pid);
        }
        // The readers hold these ends, so that a reader that dies ends the
        // parent's read of the counts instead of leaving it waiting.
        start.readEnd.reset();
        result.writeEnd.reset();
        // Every reader has set up before the first starts reading.
        usleep(100'000);
        const int64_t begin = NowNs();
        for (size_t i = 0; i < children.size(); ++i) (void)!write(start.writeEnd.get(), "g", 1);
        uint64_t total = 0;
        bool ok = children.size() == static_cast<size_t>(processes);
        for (size_t i = 0; i < children.size(); ++i) {
            uint64_t reads = 0;
            ok = read(result.readEnd.get(), &reads, sizeof reads) == sizeof reads && reads > 0 && ok;
            total += reads;
        }
        const double seconds = static_cast<double>(NowNs() - begin) / 1e9;
        for (pid_t pid : children) waitpid(pid, nullptr, 0);
        if (!ok) {
            state.SkipWithError("a reader failed");
            break;
        }
        state.SetIterationTime(seconds);
        state.counters["reads_per_s"] = static_cast<double>(total) / seconds;
        state.counters["cores"] = static_cast<double>(UsableCores());
    }
}

void BM_ReadersNvKeep(benchmark::State &state) { Readers(state, Store::kNvKeep); }
void BM_ReadersLmdb(benchmark::State &state) { Readers(state, Store::kLmdb); }
BENCHMARK(BM_ReadersNvKeep)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadersLmdb)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The committing process: one commit every 10 ms until a byte arrives on
// stop.
[[noreturn]] void Committer(Store store, const Library *library, int ready, int stop) {
    Lmdb lmdb;
    bool ok = store != Store::kLmdb || lmdb.open(Lmdb::kCommit);
    (void)!write(ready, ok ? "r" : "f", 1);
    for (unsigned generation = 1; ok; ++generation) {
        const int64_t next = NowNs() + kCommitGapNs;
        const char *text = generation % 2 ? "bench-a" : "bench-b";
        switch (store) {
        case Store::kNvKeep:
            ok = library->writeCommit(kCommitItem, text) == 0;
            break;
        case Store::kNvKeepBuffer:
            ok = library->writeBuffer(Value(generation).bytes, kValueLength, kValueBase) == 0;
            break;
        case Store::kLmdb:
            ok = lmdb.commit(text);
            break;
        }
        pollfd stopped{stop, POLLIN, 0};
        const int64_t wait = std::max<int64_t>(0, next - NowNs());
        if (poll(&stopped, 1, static_cast<int>(wait / 1'000'000)) != 0) break;
    }
    _exit(ok ? 0 : 1);
}

void SlowestRead(benchmark::State &state, Store store) {
    const Library *library = Load(state);
    if (library == nullptr || (store == Store::kLmdb && !FillLmdb(state))) return;
    for (auto _ : state) {
        Pipe ready, stop;
        if (!OpenPipe(ready) || !OpenPipe(stop)) {
            state.SkipWithError("pipe failed");
            break;
        }
        const pid_t committer = fork();
        if (committer == 0) Committer(store, library, ready.writeEnd.get(), stop.readEnd.get());
        char answer = 0;
        bool ok = committer > 0 && read(ready.readEnd.get(), &answer, 1) == 1 && answer == 'r';
        Lmdb lmdb;  // opened after the fork: LMDB's handles do not cross one
        ok = ok && (store != Store::kLmdb || lmdb.open(Lmdb::kRead));
        int64_t slowest = 0;
        uint64_t reads = 0, slowReads = 0, refused = 0;
        char buffer[28];
        uint8_t value[kValueLength];
        for (const int64_t end = NowNs() + kWatchNs; ok && NowNs() < end; ++reads) {
            const int64_t before = NowNs();
            switch (store) {
            case Store::kNvKeep:
                ok = library->read(kReadItem, buffer, sizeof buffer) >= 0;
                break;
            case Store::kNvKeepBuffer: {
                // A value whose chunks are not yet committed is refused at
                // once (-1): counted apart, since the read waited for nothing.
                const int result = library->readBuffer(value, kValueLength, kValueBase);
                ok = result == 0 || result == -1;
                refused += result == -1 ? 1 : 0;
                break;
            }
            case Store::kLmdb:
                ok = lmdb.get(buffer);
                break;
            }
            const int64_t took = NowNs() - before;
            slowest = std::max(slowest, took);
            if (took > kSlowReadNs) ++slowReads;
        }
        int status = 1;
        if (committer > 0) {
            (void)!write(stop.writeEnd.get(), "s", 1);
            waitpid(committer, &status, 0);
        }
        if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the reader or the committer failed");
            break;
        }
        state.SetIterationTime(static_cast<double>(slowest) / 1e9);
        state.counters["reads"] = static_cast<double>(reads);
        state.counters["reads_over_100us"] = static_cast<double>(slowReads);
        if (store == Store::kNvKeepBuffer) state.counters["refused"] = static_cast<double>(refused);
    }
}

void BM_SlowestReadNvKeep(benchmark::State &state) { SlowestRead(state, Store::kNvKeep); }
void BM_SlowestReadNvKeepBuffer(benchmark::State &state) { SlowestRead(state, Store::kNvKeepBuffer); }
void BM_SlowestReadLmdb(benchmark::State &state) { SlowestRead(state, Store::kLmdb); }
BENCHMARK(BM_SlowestReadNvKeep)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SlowestReadNvKeepBuffer)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SlowestReadLmdb)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
