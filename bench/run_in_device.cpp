// SPDX-License-Identifier: MIT
// Runs one benchmark program inside a fresh simulated device with a
// realistic flash, so that it finds the shared cache, the nvdata folder and
// /dev/mtd0 as on the phone.
// Usage: bench_run_in_device [--json HOST_FILE] [--nand-timing] PROGRAM [ARGS...]
// With --json the program also writes its results as JSON, which is copied
// to HOST_FILE for the table of ratios (bench/ratios.py). With --nand-timing
// the flash takes the time of typical SLC NAND (the stand-in's slc-typical
// profile).
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "device.h"
#include "flash_image.h"
#include "nand_timing.h"

int main(int argc, char **argv) {
    std::string json;
    bool timed = false;
    int first = 1;
    if (argc > first + 1 && strcmp(argv[first], "--json") == 0) {
        json = argv[first + 1];
        first += 2;
    }
    if (argc > first && strcmp(argv[first], "--nand-timing") == 0) {
        timed = true;
        first += 1;
    }
    if (argc <= first) {
        fprintf(stderr, "usage: %s [--json HOST_FILE] [--nand-timing] PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    try {
        nvsim::DeviceDescription description;
        nvsim::FlashDescription flash;
        flash.image = nvsim::FlashImage::Standard().bytes();
        if (timed) flash.timing = nvsim::kSlcTypicalProfile;
        description.flash = flash;
        nvsim::Device device(description);

        constexpr const char *kDeviceJson = "/tmp/benchmark.json";
        std::vector<std::string> command(argv + first, argv + argc);
        if (!json.empty()) {
            command.push_back(std::string("--benchmark_out=") + kDeviceJson);
            command.push_back("--benchmark_out_format=json");
        }
        nvsim::RunOptions options;
        options.env.push_back("NVKEEP_BENCH_DEVICE=1");
        options.timeoutMs = 30 * 60 * 1000;
        nvsim::RunResult result = device.run(command, options);
        fputs(result.out.c_str(), stdout);
        fputs(result.err.c_str(), stderr);
        if (!json.empty() && result.status == 0) {
            std::ofstream(json, std::ios::binary | std::ios::trunc) << device.readFile(kDeviceJson);
        }
        return result.status;
    } catch (const std::exception &error) {
        fprintf(stderr, "%s: %s\n", argv[0], error.what());
        return 1;
    }
}
