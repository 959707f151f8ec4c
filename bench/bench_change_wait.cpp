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

// A waiter in a child process with its report, both released when it
// goes out of scope: the child killed, the shared memory unmapped.
class Waiter {
public:
    explicit Waiter(WaitCall wait) {
        void *memory = mmap(nullptr, sizeof(WaiterReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return;
        report_ = static_cast<WaiterReport *>(memory);
        pid_ = StartWaiter(wait, report_);
    }
    ~Waiter() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (report_ != nullptr) munmap(report_, sizeof *report_);
    }
    Waiter(const Waiter &) = delete;
    Waiter &operator=(const Waiter &) = delete;

    // The waiter holds a generation and sleeps; false when it could not start.
    bool Started() const {
        if (pid_ <= 0) return false;
        while (__atomic_load_n(&report_->ready, __ATOMIC_ACQUIRE) == 0) usleep(100);
        usleep(10000);  // asleep in its wait by now
        return true;
    }
    const WaiterReport &report() const { return *report_; }

private:
    WaiterReport *report_ = nullptr;
    pid_t pid_ = -1;
};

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
    const Waiter waiter(calls.wait);
    if (!waiter.Started()) {
        state.SkipWithError("cannot start the waiter");
        return;
    }
    Writes(state, calls);
    state.counters["wakes"] = static_cast<double>(__atomic_load_n(&waiter.report().wakes, __ATOMIC_ACQUIRE));
}

// From just before the write to the waiter's return, one write at a time.
void BM_WriteToWaiterReturn(benchmark::State &state) {
    const Calls calls;
    if (!Ready(state, calls)) return;
    const Waiter waiter(calls.wait);
    if (!waiter.Started()) {
        state.SkipWithError("cannot start the waiter");
        return;
    }
    const WaiterReport &report = waiter.report();
    bool odd = false;
    for (auto _ : state) {
        const uint32_t wakes = __atomic_load_n(&report.wakes, __ATOMIC_ACQUIRE);
        const int64_t wrote = bench::NowNs();
        calls.write(kItem, odd ? "1" : "2");
        odd = !odd;
        while (__atomic_load_n(&report.wakes, __ATOMIC_ACQUIRE) == wakes) {
        }
        state.SetIterationTime(static_cast<double>(__atomic_load_n(&report.wokeNs, __ATOMIC_RELAXED) - wrote) / 1e9);
        usleep(1000);  // the waiter is back in its sleep
    }
}

}  // namespace

BENCHMARK(BM_WriteNobodyWaits);
BENCHMARK(BM_WriteWhileOneWaits);
BENCHMARK(BM_WriteToWaiterReturn)->UseManualTime()->Iterations(2000);

BENCHMARK_MAIN();
