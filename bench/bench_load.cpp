// SPDX-License-Identifier: MIT
// Load benchmarks, run inside a simulated device (`ninja bench`):
// - process start: a program that links the library and reads one item,
//   with the region present (it attaches) and absent (its constructor
//   creates the region and runs the loader), beside the same start of a
//   program without the library (the floor); and the price of libcrypto,
//   as a plain program linked to it and as the item program linked to it
//   too, which is what every process paid when the library linked it;
// - the nvdata tier's and the boot environment tier's share of the load,
//   done here the way the loader does them. The flash tiers' share is in
//   bench_flash.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "region.h"
#include "owners.h"

extern char **environ;

namespace {

constexpr const char *kRegionPath = "/dev/shm/libnvkeep_cache";
constexpr const char *kNvdataPath = "/KelmoDir/nvdata/EEPROM.dat";
constexpr off_t kNvdataBytes = 832;
constexpr uint32_t kFactoryFirst = 200, kFactoryLast = 297;

bool InDevice(benchmark::State &state) {
    if (getenv("NVKEEP_BENCH_DEVICE") != nullptr) return true;
    state.SkipWithError("needs a simulated device: run `ninja bench`");
    return false;
}

// Starts the program and waits for it; true when it exited with 0.
bool Run(const char *program) {
    char *argv[] = {const_cast<char *>(program), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool RemoveRegion() { return unlink(kRegionPath) == 0 || errno == ENOENT; }

// The load happened when the region has its full size, is marked ready and
// holds records of the factory area, the loader's last tier: a failed nvdata
// read or boot environment import ends the load before that tier.
const char *CheckLoaded() {
    const nvkeep::Descriptor region(open(kRegionPath, O_RDONLY | O_CLOEXEC));
    if (!region) return "no region after the load";
    struct stat info;
    const char *failure = nullptr;
    if (fstat(region.get(), &info) != 0 || info.st_size != static_cast<off_t>(sizeof(nvkeep::SharedCache))) {
        failure = "the region has the wrong size";
    } else if (void *address = mmap(nullptr, sizeof(nvkeep::SharedCache), PROT_READ, MAP_SHARED, region.get(), 0);
               address == MAP_FAILED) {
        failure = "cannot map the region";
    } else {
        const auto *cache = static_cast<const nvkeep::SharedCache *>(address);
        bool factory = false;
        for (uint32_t i = kFactoryFirst; i < kFactoryLast && !factory; ++i) {
            const nvkeep::ItemRecord &record = cache->items[i];
            factory = record.checksum != 0 || record.text[0] != '\0';
        }
        if (__atomic_load_n(&cache->ready, __ATOMIC_ACQUIRE) != 1) {
            failure = "the region is not marked ready";
        } else if (!factory) {
            failure = "the loader did not reach the factory area";
        }
        munmap(address, sizeof(nvkeep::SharedCache));
    }
    return failure;
}

enum class Region { kPresent, kAbsent, kUnused };

// Starts the program again and again, with the region made present or
// removed before each start (outside the timing).
void Start(benchmark::State &state, const char *program, Region region) {
    if (!InDevice(state)) return;
    if (region == Region::kPresent && (!RemoveRegion() || !Run(BENCH_START_NVKEEP) || CheckLoaded() != nullptr)) {
        state.SkipWithError("cannot create the region");
        return;
    }
    for (auto _ : state) {
        if (region == Region::kAbsent) {
            state.PauseTiming();
            const bool removed = RemoveRegion();
            state.ResumeTiming();
            if (!removed) {
                state.SkipWithError("cannot remove the region");
                break;
            }
        }
        if (!Run(program)) {
            state.SkipWithError("the program failed");
            break;
        }
    }
    if (region == Region::kAbsent) {
        if (const char *failure = CheckLoaded()) state.SkipWithError(failure);
    }
}

void Repeated(benchmark::internal::Benchmark *benchmark) {
    benchmark->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
}

void BM_StartPlain(benchmark::State &state) { Start(state, BENCH_START_PLAIN, Region::kUnused); }
BENCHMARK(BM_StartPlain)->Apply(Repeated);
void BM_StartPlainWithLibcrypto(benchmark::State &state) { Start(state, BENCH_START_PLAIN_CRYPTO, Region::kUnused); }
BENCHMARK(BM_StartPlainWithLibcrypto)->Apply(Repeated);
void BM_StartReadPresent(benchmark::State &state) { Start(state, BENCH_START_NVKEEP, Region::kPresent); }
BENCHMARK(BM_StartReadPresent)->Apply(Repeated);
void BM_StartReadPresentWithLibcrypto(benchmark::State &state) {
    Start(state, BENCH_START_NVKEEP_CRYPTO, Region::kPresent);
}
BENCHMARK(BM_StartReadPresentWithLibcrypto)->Apply(Repeated);
void BM_StartReadAbsent(benchmark::State &state) { Start(state, BENCH_START_NVKEEP, Region::kAbsent); }
BENCHMARK(BM_StartReadAbsent)->Apply(Repeated);

// The nvdata tier: open or create, set the length, one read, close.
void BM_LoadNvdataTier(benchmark::State &state) {
    if (!InDevice(state)) return;
    char records[kNvdataBytes];
    for (auto _ : state) {
        nvkeep::Descriptor file(open(kNvdataPath, O_RDWR | O_CREAT | O_CLOEXEC, 0640));
        if (!file) {
            state.SkipWithError("cannot open the nvdata file");
            break;
        }
        const bool readOk =
            ftruncate(file.get(), kNvdataBytes) == 0 && read(file.get(), records, sizeof records) == kNvdataBytes;
        file.reset();
        if (!readOk) {
            state.SkipWithError("cannot read the nvdata file");
            break;
        }
        benchmark::DoNotOptimize(records);
    }
}
BENCHMARK(BM_LoadNvdataTier)->Unit(benchmark::kMicrosecond);

// The boot environment tier: one environment tool run through the shell per
// variable, its first line read.
void BM_LoadBootEnvTier(benchmark::State &state) {
    if (!InDevice(state)) return;
    static constexpr const char *kVariables[] = {"kelmo_ID_LCD_GLASS", "ethaddr", "kelmo_MODEL_NUM", "kelmo_HW_VER",
                                                 "kelmo_GEN_VER"};
    char command[100];
    char value[100];
    for (auto _ : state) {
        for (const char *variable : kVariables) {
            snprintf(command, sizeof command, "/sbin/fw_printenv -n %s 2> /dev/null", variable);
            FILE *pipe = popen(command, "re");
            if (pipe == nullptr) {
                state.SkipWithError("popen failed");
                break;
            }
            if (fgets(value, static_cast<int>(sizeof value), pipe) == nullptr) value[0] = '\0';
            benchmark::DoNotOptimize(value);
            pclose(pipe);
        }
    }
}
BENCHMARK(BM_LoadBootEnvTier)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
