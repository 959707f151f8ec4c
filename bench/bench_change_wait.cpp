// SPDX-License-Identifier: MIT
// The change wait's price: an item write while nobody waits against one
// while another process waits for changes (the writer then wakes it each
// time), and the time from a write to the return of a waiter in another
// process. The waiter is a child of the bench, started after the library
// is loaded, as the phone's programs wait: a loop of NvKeep_WaitForChange.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "in_device.h"

namespace {

using WriteCall = int (*)(uint32_t, const char *);
using WaitCall = int (*)(uint32_t *, int);

constexpr uint32_t kItem = 140;

// What the waiter tells the bench, in memory both share.
struct WaiterReport {
    uint32_t ready;   // the waiter holds a generation
    uint32_t wakes;   // returns with a change
    int64_t wokeNs;   // the clock at the last such return
};

WaiterReport *SharedReport() {
    void *memory = mmap(nullptr, sizeof(WaiterReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : static_cast<WaiterReport *>(memory);
}

// A child that waits for changes until it is killed.
pid_t StartWaiter(WaitCall wait, WaiterReport *report) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    uint32_t generation = 0xFFFFFFFFu;  // NVKEEP_NO_GENERATION
    wait(&generation, 0);
    __atomic_store_n(&report->ready, 1u, __ATOMIC_RELEASE);
    for (;;) {
        if (wait(&generation, -1) != 0) continue;
        __atomic_store_n(&report->wokeNs, bench::NowNs(), __ATOMIC_RELAXED);
        __atomic_fetch_add(&report->wakes, 1u, __ATOMIC_RELEASE);
    }
}

void StopWaiter(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

struct Calls {
    WriteCall write = bench::LibraryCall<WriteCall>("NvKeep_Write");
    WaitCall wait = bench::LibraryCall<WaitCall>("NvKeep_WaitForChange");
};

bool Ready(benchmark::State &state, const Calls &calls) {
    if (!bench::InDevice(state)) return false;
    if (calls.write == nullptr || calls.wait == nullptr) {
        state.SkipWithError("the library lacks NvKeep_Write or NvKeep_WaitForChange");
        return false;
    }
    return true;
}

void WaitUntilReady(const WaiterReport *report) {
    while (__atomic_load_n(&report->ready, __ATOMIC_ACQUIRE) == 0) usleep(100);
    usleep(10000);  // asleep in its wait by now
}

// An item write that changes the record, alternating two values.
void Writes(benchmark::State &state, const Calls &calls) {
    bool odd = false;
    for (auto _ : state) {
        benchmark::DoNotOptimize(calls.write(kItem, odd ? "1" : "2"));
        odd = !odd;
    }
}

void BM_WriteNobodyWaits(benchmark::State &state) {
    const Calls calls;
    if (!Ready(state, calls)) return;
    Writes(state, calls);
}

void BM_WriteWhileOneWaits(benchmark::State &state) {
    const Calls calls;
    if (!Ready(state, calls)) return;
    WaiterReport *report = SharedReport();
    const pid_t waiter = report != nullptr ? StartWaiter(calls.wait, report) : -1;
    if (waiter < 0) {
        state.SkipWithError("cannot start the waiter");
        return;
    }
    WaitUntilReady(report);
    Writes(state, calls);
    StopWaiter(waiter);
    state.counters["wakes"] = static_cast<double>(__atomic_load_n(&report->wakes, __ATOMIC_ACQUIRE));
    munmap(report, sizeof *report);
}

// From just before the write to the waiter's return, one write at a time.
void BM_WriteToWaiterReturn(benchmark::State &state) {
    const Calls calls;
    if (!Ready(state, calls)) return;
    WaiterReport *report = SharedReport();
    const pid_t waiter = report != nullptr ? StartWaiter(calls.wait, report) : -1;
    if (waiter < 0) {
        state.SkipWithError("cannot start the waiter");
        return;
    }
    WaitUntilReady(report);
    bool odd = false;
    for (auto _ : state) {
        const uint32_t wakes = __atomic_load_n(&report->wakes, __ATOMIC_ACQUIRE);
        const int64_t wrote = bench::NowNs();
        calls.write(kItem, odd ? "1" : "2");
        odd = !odd;
        while (__atomic_load_n(&report->wakes, __ATOMIC_ACQUIRE) == wakes) {
        }
        state.SetIterationTime(static_cast<double>(__atomic_load_n(&report->wokeNs, __ATOMIC_RELAXED) - wrote) / 1e9);
        usleep(1000);  // the waiter is back in its sleep
    }
    StopWaiter(waiter);
    munmap(report, sizeof *report);
}

}  // namespace

BENCHMARK(BM_WriteNobodyWaits);
BENCHMARK(BM_WriteWhileOneWaits);
BENCHMARK(BM_WriteToWaiterReturn)->UseManualTime()->Iterations(2000);

BENCHMARK_MAIN();
