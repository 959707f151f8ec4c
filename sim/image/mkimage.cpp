// SPDX-License-Identifier: MIT
// nvsim-mkimage OUT [--blocks N]: writes the standard flash image of the
// simulated phone to OUT.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include "flash_image.h"

// Reads the arguments in one pass, builds the whole image in memory and only then opens OUT, so a
// block count the builder refuses leaves an existing file untouched. The exit status is 2 for a
// usage error and 1 for a failed build or write.
int main(int argc, char **argv) {
    std::string out;
    unsigned long blocks = 64;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--blocks" && i + 1 < argc)
            blocks = std::strtoul(argv[++i], nullptr, 10);
        else if (out.empty())
            out = argument;
        else
            out.clear(), i = argc;
    }
    // strtoul gives 0 for text without digits, so "--blocks abc" ends here too, as does a second
    // file name, which empties out.
    if (out.empty() || blocks == 0 || blocks > 1024) {
        std::fprintf(stderr, "usage: nvsim-mkimage OUT [--blocks N]\n");
        return 2;
    }
    try {
        nvsim::FlashImage image = nvsim::FlashImage::Standard(static_cast<uint32_t>(blocks));
        std::ofstream file(out, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char *>(image.bytes().data()),
                   static_cast<std::streamsize>(image.bytes().size()));
        if (!file.flush()) {
            std::fprintf(stderr, "nvsim-mkimage: cannot write %s\n", out.c_str());
            return 1;
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "nvsim-mkimage: %s\n", error.what());
        return 1;
    }
    return 0;
}
