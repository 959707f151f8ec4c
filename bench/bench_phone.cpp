// SPDX-License-Identifier: MIT
// Figures on the phone's terms, run inside a simulated device whose flash
// takes the time of typical SLC NAND (`ninja bench` gives the device the
// stand-in's slc-typical profile, sim/flash/nand_timing.h):
// - a settings commit, a raw write, a factory commit and an nvdata commit:
//   the time of the call, the flash work it does (requests and bytes from
//   the stand-in's request log), and how long a reader in another process,
//   pinned to the other CPU and reading an item without pause, is held up
//   meanwhile (its slowest read overlapping the call, and its reads slower
//   than 100 us);
// - the load at boot: a program's start to its first read with the region
//   absent, so that its constructor runs the loader on the timed flash; and
//   the same with the real fw_printenv of libubootenv-tool;
// - the peer of the settings commit, fw_setenv of libubootenv-tool changing
//   one value of a redundant environment of the same size: the stand-in's
//   /dev/mtd0 is a regular file to stat(), which fw_setenv does not write
//   as an MTD device, so its two copies are files in memory (a tmpfs: no
//   syncing, as the stand-in does none) and the chip's time for its flash
//   work, from the same profile, is added: both copies read, one erased and
//   programmed per change.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "in_device.h"
#include "nand_timing.h"

namespace {

using bench::NowNs;
using bench::Run;
using ReadCall = int (*)(uint32_t, char *, uint32_t);
using WriteCommitCall = int (*)(uint32_t, const char *);
using RawWriteCall = int (*)(uint32_t, uint32_t, const void *);

constexpr uint32_t kBlock = 131072;
constexpr uint32_t kReadItem = 31;       // lives in the cache alone
constexpr uint32_t kSettingsItem = 140;  // settings blocks
constexpr uint32_t kFactoryItem = 250;   // factory area (the standard phone is not in production)
constexpr uint32_t kNvdataItem = 5;      // nvdata file
constexpr uint32_t kRawBytes = 64;       // a raw write of this many bytes at offset 0
constexpr const char *kFlashLog = "/sim/flash/log";
constexpr const char *kFlashTiming = "/sim/flash/timing";
constexpr const char *kRegionPath = "/dev/shm/libnvkeep_cache";
constexpr int64_t kSlowReadNs = 100'000;  // a read slower than this is counted
constexpr int64_t kNoticeNs = 10'000;     // the reader records reads slower than this
constexpr uint32_t kRecords = 1u << 16;


struct Library {
    ReadCall read = nullptr;
    WriteCommitCall write = nullptr;
    WriteCommitCall writeCommit = nullptr;
    RawWriteCall rawWrite = nullptr;
};

const Library *Load(benchmark::State &state) {
    static Library library;
    static bool tried = false, usable = false;
    if (!tried) {
        tried = true;
        library.read = bench::LibraryCall<ReadCall>("NvKeep_Read");
        library.write = bench::LibraryCall<WriteCommitCall>("NvKeep_Write");
        library.writeCommit = bench::LibraryCall<WriteCommitCall>("NvKeep_WriteCommit");
        library.rawWrite = bench::LibraryCall<RawWriteCall>("NvKeep_Raw_Write_Commit");
        usable = library.read && library.write && library.writeCommit && library.rawWrite &&
                 library.write(kReadItem, "bench value of 21 chr") == 0;
    }
    if (!usable) {
        state.SkipWithError(bench::kNeedsDevice);
        return nullptr;
    }
    return &library;
}

std::string ReadFile(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void PinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// The profile of the device's flash (all zero without one).
const nvsim::NandTiming &Timing() {
    static const nvsim::NandTiming timing = [] {
        try {
            return nvsim::ParseNandTiming(ReadFile(kFlashTiming));
        } catch (const std::exception &) {
            return nvsim::NandTiming{};
        }
    }();
    return timing;
}

// The flash stand-in's requests since the last take, from its request log,
// and the time the chip spends on them by the profile.
struct FlashWork {
    size_t logged = 0;
    uint64_t reads = 0, erases = 0, programs = 0, readBytes = 0, programmedBytes = 0, chipNs = 0;

    FlashWork() { logged = ReadFile(kFlashLog).size(); }
    void take() {
        const std::string log = ReadFile(kFlashLog);
        std::istringstream lines(log.substr(std::min(logged, log.size())));
        logged = log.size();
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string verb;
            uint64_t offset = 0, length = 0;
            words >> verb >> offset >> length;
            if (verb == "read") {
                ++reads;
                readBytes += length;
                chipNs += nvsim::NandReadNs(Timing(), offset, length);
            } else if (verb == "erase") {
                ++erases;
                chipNs += nvsim::NandEraseNs(Timing(), 1);
            } else if (verb == "write") {
                ++programs;
                programmedBytes += length;
                chipNs += nvsim::NandProgramNs(Timing(), length);
            }
        }
    }
    void report(benchmark::State &state) const {
        const auto per = [&state](auto count) {
            return benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
        };
        state.counters["reads"] = per(reads);
        state.counters["erases"] = per(erases);
        state.counters["programs"] = per(programs);
        state.counters["read_bytes"] = per(readBytes);
        state.counters["erased_bytes"] = per(erases * kBlock);
        state.counters["programmed_bytes"] = per(programmedBytes);
        state.counters["chip_ms"] = per(static_cast<double>(chipNs) / 1e6);
    }
};

// A reader in another process, pinned to the other CPU, reading one item
// without pause and recording every read slower than kNoticeNs in memory
// shared with this process.
struct Reader {
    struct Shared {
        std::atomic<int> stop;
        std::atomic<uint32_t> recorded;
        std::atomic<uint64_t> reads;
        struct Slow {
            int64_t start, ns;
        } slow[kRecords];
    };
    Shared *shared = nullptr;
    pid_t pid = -1;

    explicit Reader(const Library &library) {
        void *memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return;
        shared = new (memory) Shared();
        const bool twoCpus = sysconf(_SC_NPROCESSORS_ONLN) > 1;
        pid = fork();
        if (pid == 0) {
            if (twoCpus) PinTo(1);
            char buffer[28];
            while (shared->stop.load(std::memory_order_relaxed) == 0) {
                const int64_t start = NowNs();
                library.read(kReadItem, buffer, sizeof buffer);
                const int64_t ns = NowNs() - start;
                shared->reads.fetch_add(1, std::memory_order_relaxed);
                if (ns > kNoticeNs) {
                    const uint32_t at = shared->recorded.load(std::memory_order_relaxed);
                    if (at < kRecords) {
                        shared->slow[at] = {start, ns};
                        shared->recorded.store(at + 1, std::memory_order_release);
                    }
                }
            }
            _exit(0);
        }
        if (twoCpus) PinTo(0);
        // The reader is running once it has read.
        while (pid > 0 && shared->reads.load() == 0) usleep(100);
    }
    ~Reader() {
        if (pid > 0) {
            shared->stop.store(1);
            waitpid(pid, nullptr, 0);
        }
        if (shared != nullptr) munmap(shared, sizeof(Shared));
    }
    bool running() const { return pid > 0; }

    // The reads that overlapped [from, to]: the slowest and those above kSlowReadNs.
    void heldUp(int64_t from, int64_t to, int64_t *slowest, uint64_t *slow) const {
        // A read held up by the call ends just after it: let it be recorded.
        const uint64_t seen = shared->reads.load();
        for (int i = 0; i < 1000 && shared->reads.load() < seen + 2; ++i) usleep(100);
        const uint32_t recorded = shared->recorded.load(std::memory_order_acquire);
        for (uint32_t i = 0; i < recorded; ++i) {
            const Shared::Slow &read = shared->slow[i];
            if (read.start > to || read.start + read.ns < from) continue;
            *slowest = std::max(*slowest, read.ns);
            if (read.ns > kSlowReadNs) ++*slow;
        }
    }
};

// Times each call on its own, with its flash work and the reader's hold-up.
template <typename Call>
void OnThePhone(benchmark::State &state, const Library &library, Call call) {
    Reader reader(library);
    if (!reader.running()) {
        state.SkipWithError("cannot start the reader");
        return;
    }
    FlashWork work;
    int64_t slowest = 0;
    uint64_t slow = 0;
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        const int64_t start = NowNs();
        const bool done = call(flip);
        const int64_t end = NowNs();
        state.SetIterationTime(static_cast<double>(end - start) / 1e9);
        if (!done) {
            state.SkipWithError("the call failed");
            break;
        }
        reader.heldUp(start, end, &slowest, &slow);
    }
    work.take();
    work.report(state);
    state.counters["reader_slowest_us"] = static_cast<double>(slowest) / 1e3;
    state.counters["reader_slow_reads"] =
        benchmark::Counter(static_cast<double>(slow), benchmark::Counter::kAvgIterations);
}

void Timed(benchmark::internal::Benchmark *benchmark) {
    benchmark->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
}

void BM_PhoneSettingsCommit(benchmark::State &state) {
    const Library *library = Load(state);
    if (library == nullptr) return;
    OnThePhone(state, *library,
               [library](bool flip) { return library->writeCommit(kSettingsItem, flip ? "bench-a" : "bench-b") == 0; });
}
BENCHMARK(BM_PhoneSettingsCommit)->Apply(Timed);

void BM_PhoneRawWrite(benchmark::State &state) {
    const Library *library = Load(state);
    if (library == nullptr) return;
    OnThePhone(state, *library, [library](bool flip) {
        uint8_t bytes[kRawBytes];
        memset(bytes, flip ? 0xA5 : 0x5A, sizeof bytes);
        return library->rawWrite(0, sizeof bytes, bytes) == 0;
    });
}
BENCHMARK(BM_PhoneRawWrite)->Apply(Timed);

void BM_PhoneFactoryCommit(benchmark::State &state) {
    const Library *library = Load(state);
    if (library == nullptr) return;
    OnThePhone(state, *library,
               [library](bool flip) { return library->writeCommit(kFactoryItem, flip ? "7" : "8") == 0; });
}
BENCHMARK(BM_PhoneFactoryCommit)->Apply(Timed);

void BM_PhoneNvdataCommit(benchmark::State &state) {
    const Library *library = Load(state);
    if (library == nullptr) return;
    OnThePhone(state, *library,
               [library](bool flip) { return library->writeCommit(kNvdataItem, flip ? "bench-a" : "bench-b") == 0; });
}
BENCHMARK(BM_PhoneNvdataCommit)->Apply(Timed);


// The load at boot: the region removed, a program that links the library
// started and waited for; its constructor loads every tier.
void BM_PhoneLoadAtBoot(benchmark::State &state) {
    if (Load(state) == nullptr) return;
    FlashWork work;
    for (auto _ : state) {
        const bool removed = unlink(kRegionPath) == 0 || errno == ENOENT;
        const int64_t start = NowNs();
        const bool ran = removed && Run({BENCH_START_NVKEEP});
        state.SetIterationTime(static_cast<double>(NowNs() - start) / 1e9);
        if (!ran) {
            state.SkipWithError("the load failed");
            break;
        }
    }
    work.take();
    work.report(state);
}
BENCHMARK(BM_PhoneLoadAtBoot)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

constexpr const char *kFwSetenv = "/usr/bin/fw_setenv";
constexpr const char *kEnvFolder = "/tmp/bench-uboot-env";
constexpr const char *kEnvConfig = "/tmp/bench-uboot-env/fw_env.config";
constexpr const char *kEnvCopies[] = {"/tmp/bench-uboot-env/env.0", "/tmp/bench-uboot-env/env.1"};
constexpr const char *kEnvDefaults = "/tmp/bench-uboot-env/defaults";

// Two erased copies of one erase block each on a tmpfs, and a small default
// environment made valid by a first fw_setenv; false when fw_setenv is
// missing or fails.
bool PrepareEnvironment() {
    mkdir(kEnvFolder, 0700);
    if (mount("tmpfs", kEnvFolder, "tmpfs", 0, "size=1m") != 0) return false;
    std::ofstream(kEnvConfig) << kEnvCopies[0] << " 0x0 0x20000 0x20000\n"
                              << kEnvCopies[1] << " 0x0 0x20000 0x20000\n";
    for (const char *copy : kEnvCopies) std::ofstream(copy, std::ios::binary) << std::string(kBlock, '\xff');
    std::ofstream(kEnvDefaults) << "bootdelay=1\nbaudrate=115200\nethaddr=02:1a:2b:3c:4d:5e\n"
                                << "bootcmd=run nandboot\nnandboot=ubi part rootfs; ubifsmount ubi0:rootfs\n"
                                << "kelmo_MODEL_NUM=NK-7300\nkelmo_HW_VER=V03\nbench_value=x\n";
    return access(kFwSetenv, X_OK) == 0 && Run({kFwSetenv, "-c", kEnvConfig, "-f", kEnvDefaults, "bench_value", "y"});
}

void BM_PhoneFwSetenv(benchmark::State &state) {
    if (Load(state) == nullptr) return;
    const nvsim::NandTiming &timing = Timing();
    if (timing.pageSize == 0) {
        state.SkipWithError("the device's flash has no timing profile");
        return;
    }
    if (!PrepareEnvironment()) {
        state.SkipWithError("fw_setenv (libubootenv-tool) is missing or fails, or no tmpfs");
        return;
    }
    std::string copies[2] = {ReadFile(kEnvCopies[0]), ReadFile(kEnvCopies[1])};
    uint64_t written = 0, chipNs = 0;
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        const int64_t start = NowNs();
        const bool ran = Run({kFwSetenv, "-c", kEnvConfig, "bench_value", flip ? "a" : "b"});
        const int64_t ns = NowNs() - start;
        if (!ran) {
            state.SkipWithError("fw_setenv failed");
            break;
        }
        // Each change replaces one whole copy; on NAND that block is erased
        // and programmed, after both copies were read to find the current one.
        uint64_t changed = 0;
        for (int i = 0; i < 2; ++i) {
            std::string now = ReadFile(kEnvCopies[i]);
            if (now != copies[i]) ++changed;
            copies[i] = std::move(now);
        }
        written += changed;
        const uint64_t chip = 2 * nvsim::NandReadNs(timing, 0, kBlock) +
                              changed * (nvsim::NandEraseNs(timing, 1) + nvsim::NandProgramNs(timing, kBlock));
        chipNs += chip;
        state.SetIterationTime(static_cast<double>(ns + static_cast<int64_t>(chip)) / 1e9);
    }
    umount2(kEnvFolder, MNT_DETACH);
    const auto per = [&state](auto count) {
        return benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
    };
    state.counters["reads"] = per(2 * state.iterations());
    state.counters["erases"] = per(written);
    state.counters["programs"] = per(written);
    state.counters["read_bytes"] = per(2 * kBlock * state.iterations());
    state.counters["erased_bytes"] = per(written * kBlock);
    state.counters["programmed_bytes"] = per(written * kBlock);
    state.counters["chip_ms"] = per(static_cast<double>(chipNs) / 1e6);
}
BENCHMARK(BM_PhoneFwSetenv)->Apply(Timed);

// The load at boot with the real boot environment tool: fw_printenv of
// libubootenv-tool as /sbin/fw_printenv, with the five variables in a
// redundant environment of two copies, files on a tmpfs as for fw_setenv
// above (its /etc/fw_env.config in a copy of /etc bound over it), and the
// chip's time of its flash work added: each of its five runs reads both
// copies.
void BM_PhoneLoadAtBootRealTool(benchmark::State &state) {
    if (Load(state) == nullptr) return;
    const nvsim::NandTiming &timing = Timing();
    constexpr const char *kEtc = "/tmp/bench-etc";
    if (timing.pageSize == 0 || !PrepareEnvironment()) {
        state.SkipWithError("no timing profile, or fw_setenv (libubootenv-tool) is missing or fails");
        return;
    }
    bool ready = true;
    for (const char *assignment : {"kelmo_ID_LCD_GLASS GLASS_NKL43", "ethaddr 02:1a:2b:3c:4d:5e",
                                   "kelmo_MODEL_NUM NK-7300", "kelmo_HW_VER V03", "kelmo_GEN_VER 1.2"}) {
        std::istringstream words(assignment);
        std::string name, value;
        words >> name >> value;
        ready = ready && Run({kFwSetenv, "-c", kEnvConfig, name, value});
    }
    mkdir(kEtc, 0755);
    ready = ready && mount("tmpfs", kEtc, "tmpfs", 0, "size=16m") == 0 && Run({"/bin/cp", "-a", "/etc/.", kEtc}) &&
            Run({"/bin/cp", kEnvConfig, std::string(kEtc) + "/fw_env.config"}) &&
            mount(kEtc, "/etc", nullptr, MS_BIND, nullptr) == 0 &&
            mount("/usr/bin/fw_printenv", "/sbin/fw_printenv", nullptr, MS_BIND, nullptr) == 0;
    if (!ready) state.SkipWithError("cannot put the real fw_printenv in place");
    const uint64_t chip = 5 * 2 * nvsim::NandReadNs(timing, 0, kBlock);
    FlashWork work;
    for (auto _ : state) {
        if (!ready) break;
        const bool removed = unlink(kRegionPath) == 0 || errno == ENOENT;
        const int64_t start = NowNs();
        const bool ran = removed && Run({BENCH_START_NVKEEP});
        state.SetIterationTime(static_cast<double>(NowNs() - start + static_cast<int64_t>(chip)) / 1e9);
        if (!ran) {
            state.SkipWithError("the load failed");
            break;
        }
    }
    work.take();
    work.chipNs += chip * state.iterations();
    work.reads += 10 * state.iterations();
    work.readBytes += 10 * kBlock * state.iterations();
    work.report(state);
    umount2("/sbin/fw_printenv", MNT_DETACH);
    umount2("/etc", MNT_DETACH);
    umount2(kEtc, MNT_DETACH);
    umount2(kEnvFolder, MNT_DETACH);
}
BENCHMARK(BM_PhoneLoadAtBootRealTool)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The settings commit as a program runs it, beside fw_setenv: a process
// start, the attach, the commit.
void BM_PhoneSettingsProgramCommit(benchmark::State &state) {
    if (Load(state) == nullptr) return;
    FlashWork work;
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        const int64_t start = NowNs();
        const bool ran = Run({BENCH_COMMIT_NVKEEP, flip ? "bench-a" : "bench-b"});
        state.SetIterationTime(static_cast<double>(NowNs() - start) / 1e9);
        if (!ran) {
            state.SkipWithError("the commit failed");
            break;
        }
    }
    work.take();
    work.report(state);
}
BENCHMARK(BM_PhoneSettingsProgramCommit)->Apply(Timed);

}  // namespace

BENCHMARK_MAIN();
