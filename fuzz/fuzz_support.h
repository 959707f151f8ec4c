// SPDX-License-Identifier: MIT
// What every fuzz target shares: the library's messages go nowhere (they
// would only slow the runs), and a broken rule ends the run as a finding.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace nvfuzz {

inline void Quiet() {
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
}

// A rule that the parser broke: libFuzzer saves the input that did it.
inline void Require(bool rule, const char *what) {
    if (!rule) {
        fprintf(stderr, "broken rule: %s\n", what);
        abort();
    }
}

}  // namespace nvfuzz

#define NVFUZZ_QUIET                                               \
    extern "C" int LLVMFuzzerInitialize(int *, char ***) {         \
        nvfuzz::Quiet();                                           \
        return 0;                                                  \
    }
