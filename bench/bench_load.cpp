// Load benchmarks, run inside a simulated device (`ninja bench`):
// - the whole load of a fresh region: a new process that loads the library,
//   whose constructor creates the region and runs the loader; beside it the
//   same process start without the library (the floor) and with the library
//   attaching to a region that already exists (no loader);
// - the nvdata tier's and the boot environment tier's share of that load,
//   done here the way the loader does them. The flash tiers' share is in
//   bench_flash.
//
// The processes are this program started again with a child flag, so that
// the floor and the load differ only by the library.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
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
#include <string>

#include "cache.h"

extern char **environ;

namespace {

constexpr const char *kRegionPath = "/dev/shm/libnvkeep_cache";
constexpr const char *kChildLoad = "--child-load";
constexpr const char *kChildFloor = "--child-floor";
constexpr const char *kNvdataPath = "/KelmoDir/nvdata/EEPROM.dat";
constexpr off_t kNvdataBytes = 832;
constexpr uint32_t kFactoryFirst = 200, kFactoryLast = 297;

std::string g_self;  // this program, started again as the child

bool InDevice(benchmark::State &state) {
    if (getenv("NVKEEP_BENCH_DEVICE") != nullptr) return true;
    state.SkipWithError("needs a simulated device: run `ninja bench`");
    return false;
}

// Starts this program with the given child flag and waits for it; true when
// it exited with 0.
bool RunChild(const char *flag) {
    char *argv[] = {const_cast<char *>(g_self.c_str()), const_cast<char *>(flag), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, g_self.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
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
    const int fd = open(kRegionPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "no region after the load";
    struct stat info;
    const char *failure = nullptr;
    if (fstat(fd, &info) != 0 || info.st_size != static_cast<off_t>(sizeof(nvkeep::SharedCache))) {
        failure = "the region has the wrong size";
    } else if (void *address = mmap(nullptr, sizeof(nvkeep::SharedCache), PROT_READ, MAP_SHARED, fd, 0);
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
    close(fd);
    return failure;
}

// A new process that creates the region and runs the loader.
void BM_LoadFreshRegion(benchmark::State &state) {
    if (!InDevice(state)) return;
    for (auto _ : state) {
        state.PauseTiming();
        const bool removed = RemoveRegion();
        state.ResumeTiming();
        if (!removed) {
            state.SkipWithError("cannot remove the region");
            break;
        }
        if (!RunChild(kChildLoad)) {
            state.SkipWithError("the loading process failed");
            break;
        }
        state.PauseTiming();
        const char *failure = CheckLoaded();
        state.ResumeTiming();
        if (failure != nullptr) {
            state.SkipWithError(failure);
            break;
        }
    }
}
BENCHMARK(BM_LoadFreshRegion)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The same process start without the library.
void BM_LoadFreshRegionFloor(benchmark::State &state) {
    if (!InDevice(state)) return;
    for (auto _ : state) {
        state.PauseTiming();
        const bool removed = RemoveRegion();
        state.ResumeTiming();
        if (!removed) {
            state.SkipWithError("cannot remove the region");
            break;
        }
        if (!RunChild(kChildFloor)) {
            state.SkipWithError("the process failed");
            break;
        }
    }
}
BENCHMARK(BM_LoadFreshRegionFloor)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The library loaded into a process that finds the region ready: linking and
// attaching without the loader, so that the loader is the rest.
void BM_LoadExistingRegion(benchmark::State &state) {
    if (!InDevice(state)) return;
    if (!RemoveRegion() || !RunChild(kChildLoad) || CheckLoaded() != nullptr) {
        state.SkipWithError("cannot create the region");
        return;
    }
    for (auto _ : state) {
        if (!RunChild(kChildLoad)) {
            state.SkipWithError("the loading process failed");
            break;
        }
    }
}
BENCHMARK(BM_LoadExistingRegion)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The nvdata tier: open or create, set the length, one read, close.
void BM_LoadNvdataTier(benchmark::State &state) {
    if (!InDevice(state)) return;
    char records[kNvdataBytes];
    for (auto _ : state) {
        const int fd = open(kNvdataPath, O_RDWR | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0) {
            state.SkipWithError("cannot open the nvdata file");
            break;
        }
        const bool readOk = ftruncate(fd, kNvdataBytes) == 0 && read(fd, records, sizeof records) == kNvdataBytes;
        close(fd);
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

// The child: with the load flag it loads the library, whose constructor does
// the work, and leaves; with the floor flag it only leaves.
int RunAsChild(const char *flag) {
    if (strcmp(flag, kChildFloor) == 0) return 0;
    void *handle = dlopen(NVKEEP_LIBRARY_PATH, RTLD_NOW);
    if (handle == nullptr) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    dlclose(handle);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && (strcmp(argv[1], kChildLoad) == 0 || strcmp(argv[1], kChildFloor) == 0))
        return RunAsChild(argv[1]);

    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    g_self = length > 0 ? std::string(self, static_cast<size_t>(length)) : std::string(argv[0]);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
