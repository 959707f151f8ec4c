// SPDX-License-Identifier: MIT
// Programs reach a simulated device through nsenter, which needs root. In a
// test program that includes this header, every case run without root is
// skipped with that reason before it starts, instead of failing at each of
// its calls into a device.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

namespace nvtest {

class RootCheck : public ::testing::EmptyTestEventListener {
public:
    // A skip recorded here, before the case is set up, keeps its body from running.
    void OnTestStart(const ::testing::TestInfo &) override {
        if (geteuid() != 0) GTEST_SKIP() << "the simulated devices need root: run the tests as root";
    }
};

// Registered once per test program, before main runs.
inline const bool kRootCheckRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new RootCheck);
    return true;
}();

}  // namespace nvtest
