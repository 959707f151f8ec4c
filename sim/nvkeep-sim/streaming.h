// SPDX-License-Identifier: MIT
// Runs a program on the phone with this terminal's standard input, output
// and error passed through as the program runs (the harness's run() would
// collect the output until the end).
#pragma once

#include <string>
#include <vector>

#include "device.h"

namespace nvkeep_sim {

// Returns the program's exit status (128 + signal when it was killed).
int RunStreaming(nvsim::Device &device, const std::vector<std::string> &argv, const nvsim::RunOptions &options);

}  // namespace nvkeep_sim
