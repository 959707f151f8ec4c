// SPDX-License-Identifier: MIT
// NvKeep_WaitForChange: a program sleeps until the region changes, in
// place of polling its items. The generation is the cache lock's sequence
// word, which every writer moves on (to odd and back to even) for each
// change; a waiter that holds an even value sleeps on the word as a shared
// futex, and the writer that ends the next change wakes it (cache_lock.cpp).
// Nothing is added to the readers' path, nor to a writer's while nobody
// waits: it already looks at the flag that a sleeper raises.
#include <cstdint>

#include "cache_lock.h"
#include "log.h"
#include "nvkeep.h"
#include "tiers.h"

namespace nvkeep {
namespace {

constexpr const char *kLogUnit = "change_wait";
// A wait without a limit still wakes once a minute to look again.
constexpr long kLongestSleepMs = 60000;

}  // namespace
}  // namespace nvkeep

using namespace nvkeep;

extern "C" int NvKeep_WaitForChange(uint32_t *generation, int timeoutMs) {
    NVKEEP_CALL();
    if (generation == nullptr) {
        NVLOG("Value of generation is NULL\n");
        return NVKEEP_WAIT_ERROR;
    }
    const int64_t deadline = timeoutMs < 0 ? INT64_MAX : NowMs() + timeoutMs;
    const uint32_t held = *generation;
    for (;;) {
        uint32_t now;
        if (!WholeSequence(&now)) return NVKEEP_WAIT_ERROR;
        if (now != held) {
            *generation = now;
            return NVKEEP_WAIT_CHANGED;
        }
        const int64_t left = deadline - NowMs();
        if (left <= 0) return NVKEEP_WAIT_TIMED_OUT;
        SleepWhileSequenceIs(held, static_cast<long>(left < kLongestSleepMs ? left : kLongestSleepMs));
    }
}
