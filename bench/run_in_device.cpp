// Runs one benchmark program inside a fresh simulated device with a
// realistic flash, so that it finds the shared cache, the nvdata folder and
// /dev/mtd0 as on the phone. Usage: bench_run_in_device PROGRAM [ARGS...]
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "device.h"
#include "flash_image.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    try {
        nvsim::DeviceDescription description;
        nvsim::FlashDescription flash;
        flash.image = nvsim::FlashImage::Standard().bytes();
        description.flash = flash;
        nvsim::Device device(description);

        nvsim::RunOptions options;
        options.env.push_back("NVKEEP_BENCH_DEVICE=1");
        nvsim::RunResult result = device.run(std::vector<std::string>(argv + 1, argv + argc), options);
        fputs(result.out.c_str(), stdout);
        fputs(result.err.c_str(), stderr);
        return result.status;
    } catch (const std::exception &error) {
        fprintf(stderr, "%s: %s\n", argv[0], error.what());
        return 1;
    }
}
