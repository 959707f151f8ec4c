// SPDX-License-Identifier: MIT
// One changed settings value, run inside a simulated device (`ninja bench`):
// the library's commit of a settings item beside fw_setenv of
// libubootenv-tool on a redundant environment of the same size, 131072
// bytes, one erase block. For each, the time and the bytes erased and
// programmed per changed value.
// - a small C program that links the library and commits the value, a
//   process of its own like fw_setenv, and NvKeep_WriteCommit in this
//   process, both on the flash stand-in: bytes from its request log;
// - `fw_setenv`, a process of its own, on two environment files. The
//   stand-in's /dev/mtd0 is a regular file to stat(), which fw_setenv does
//   not write as an MTD device, so its copies are files; it rewrites one
//   whole copy per change, and on NAND it would erase that block first.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "in_device.h"

namespace {

using bench::InDevice;
using bench::Run;

using WriteCommitCall = int (*)(uint32_t, const char *);

constexpr uint32_t kBlock = 131072;
constexpr uint32_t kSettingsItem = 140;
constexpr const char *kFlashLog = "/sim/flash/log";
constexpr const char *kFwSetenv = "/usr/bin/fw_setenv";
constexpr const char *kEnvConfig = "/tmp/fw_env.config";
constexpr const char *kEnvCopies[] = {"/tmp/uboot-env.0", "/tmp/uboot-env.1"};
constexpr const char *kEnvDefaults = "/tmp/uboot-env.defaults";



std::string ReadFile(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The flash stand-in's requests since the last call: erased and programmed bytes.
struct FlashTraffic {
    size_t logged = 0;
    uint64_t erased = 0, programmed = 0;

    FlashTraffic() { logged = ReadFile(kFlashLog).size(); }
    void take() {
        const std::string log = ReadFile(kFlashLog);
        std::istringstream lines(log.substr(std::min(logged, log.size())));
        logged = log.size();
        std::string verb;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            uint64_t first = 0, length = 0;
            words >> verb >> first >> length;
            if (verb == "erase") erased += kBlock;
            if (verb == "write") programmed += length;
        }
    }
};

void Report(benchmark::State &state, uint64_t erased, uint64_t programmed) {
    const auto per = [&state](uint64_t bytes) {
        return benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
    };
    state.counters["erased_bytes"] = per(erased);
    state.counters["programmed_bytes"] = per(programmed);
}

void BM_SettingsWriteCommit(benchmark::State &state) {
    if (!InDevice(state)) return;
    auto writeCommit = bench::LibraryCall<WriteCommitCall>("NvKeep_WriteCommit");
    if (writeCommit == nullptr) {
        state.SkipWithError("cannot load the library");
        return;
    }
    FlashTraffic traffic;
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        if (writeCommit(kSettingsItem, flip ? "bench-a" : "bench-b") != 0) state.SkipWithError("commit failed");
    }
    traffic.take();
    Report(state, traffic.erased, traffic.programmed);
}
BENCHMARK(BM_SettingsWriteCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SettingsProgramCommit(benchmark::State &state) {
    if (!InDevice(state)) return;
    FlashTraffic traffic;
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        if (!Run({BENCH_COMMIT_NVKEEP, flip ? "bench-a" : "bench-b"})) state.SkipWithError("the commit failed");
    }
    traffic.take();
    Report(state, traffic.erased, traffic.programmed);
}
BENCHMARK(BM_SettingsProgramCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two erased copies and a small default environment, made valid by a first
// fw_setenv; false when fw_setenv is missing or fails.
bool PrepareEnvironment() {
    std::ofstream(kEnvConfig) << kEnvCopies[0] << " 0x0 0x20000 0x20000\n"
                              << kEnvCopies[1] << " 0x0 0x20000 0x20000\n";
    for (const char *copy : kEnvCopies) std::ofstream(copy, std::ios::binary) << std::string(kBlock, '\xff');
    std::ofstream(kEnvDefaults) << "bootdelay=1\nbaudrate=115200\nethaddr=02:1a:2b:3c:4d:5e\n"
                                << "bootcmd=run nandboot\nnandboot=ubi part rootfs; ubifsmount ubi0:rootfs\n"
                                << "kelmo_MODEL_NUM=NK-7300\nkelmo_HW_VER=V03\nbench_value=x\n";
    return access(kFwSetenv, X_OK) == 0 &&
           Run({kFwSetenv, "-c", kEnvConfig, "-f", kEnvDefaults, "bench_value", "y"});
}

void BM_FwSetenv(benchmark::State &state) {
    if (!InDevice(state)) return;
    if (!PrepareEnvironment()) {
        state.SkipWithError("fw_setenv (libubootenv-tool) is missing or fails");
        return;
    }
    std::string copies[2] = {ReadFile(kEnvCopies[0]), ReadFile(kEnvCopies[1])};
    uint64_t programmed = 0;
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        if (!Run({kFwSetenv, "-c", kEnvConfig, "bench_value", flip ? "a" : "b"})) state.SkipWithError("fw_setenv failed");
        state.PauseTiming();
        // Each write replaces a whole copy, and its flag byte changes every time.
        for (int i = 0; i < 2; ++i) {
            std::string now = ReadFile(kEnvCopies[i]);
            if (now != copies[i]) programmed += kBlock;
            copies[i] = std::move(now);
        }
        state.ResumeTiming();
    }
    // On NAND each copy written is erased first: one block per write.
    Report(state, programmed, programmed);
}
BENCHMARK(BM_FwSetenv)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
