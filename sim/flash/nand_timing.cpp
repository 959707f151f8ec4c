// SPDX-License-Identifier: MIT
// The NAND timing profile: its text form and the time of each request.
#include "nand_timing.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>

namespace nvsim {

// Typical values for 1-4 Gbit SLC NAND datasheets (x8 bus, 2 KiB pages of
// 64 pages per 128 KiB block): tR at most 25 us; tPROG typically 200-300 us;
// tBERS typically 1.5-2 ms; read and write cycles of 25 ns, so 40 MB/s on
// the bus. These are typical figures, not the maxima a datasheet guarantees.
const char *const kSlcTypicalProfile =
    "# slc-typical: typical values for 1-4 Gbit SLC NAND datasheets\n"
    "# (x8 bus, 2 KiB pages, 64 pages per 128 KiB erase block)\n"
    "page_size = 2048       # bytes\n"
    "block_size = 131072    # bytes\n"
    "read_us = 25           # tR, array to page register (datasheets: at most 25 us)\n"
    "program_us = 250       # tPROG, typical (datasheets: 200-300 us)\n"
    "erase_us = 2000        # tBERS, typical (datasheets: 1.5-2 ms)\n"
    "bus_mb_per_s = 40      # 25 ns read and write cycles on the x8 bus\n";

namespace {

// Strips a carriage return along with blanks, so a profile with CRLF line ends parses like one
// with LF; std::getline has already removed the newline. Text of blanks alone comes back empty,
// which the parser takes as a line to skip.
std::string Trim(const std::string &text) {
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Rounds up to whole pages: with 2048-byte pages, 2048 bytes are 1 page, 2049 are 2, and 0 bytes
// are 0.
uint64_t Pages(const NandTiming &timing, size_t length) { return (length + timing.pageSize - 1) / timing.pageSize; }

// The bus time of whole pages, in nanoseconds.
double TransferNs(const NandTiming &timing, uint64_t pages) {
    // 10^6 bytes per second is one byte per microsecond, so bytes / rate gives microseconds and
    // the factor 1000 makes them nanoseconds. One 2048-byte page at 40 takes 2048 * 1000 / 40 =
    // 51200 ns.
    return static_cast<double>(pages) * timing.pageSize * 1000.0 / timing.busMbPerS;
}

}  // namespace

NandTiming ParseNandTiming(const std::string &text) {
    std::map<std::string, double> values;
    std::istringstream in(text);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        line = Trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        size_t equals = line.find('=');
        std::string where = "line " + std::to_string(number) + ": ";
        if (equals == std::string::npos) throw std::invalid_argument(where + "not a \"key = value\" line");
        std::string key = Trim(line.substr(0, equals)), value = Trim(line.substr(equals + 1));
        char *end = nullptr;
        double figure = std::strtod(value.c_str(), &end);
        // strtod stops at the first character it cannot use, so "25us" is refused by the test on
        // *end. An empty value needs its own test, because there end already points at the
        // terminator. The upper limit of 10^9 also keeps the later casts to uint32_t in range.
        if (value.empty() || *end != '\0' || !std::isfinite(figure) || figure < 0 || figure > 1e9)
            throw std::invalid_argument(where + key + " takes a number from 0 to 10^9, not \"" + value + "\"");
        if (!values.emplace(key, figure).second) throw std::invalid_argument(where + key + " is given twice");
    }
    // Removes each key as it is read, so whatever remains in the map after the last take is a key
    // the profile format does not know.
    auto take = [&values](const char *key) {
        auto found = values.find(key);
        if (found == values.end()) throw std::invalid_argument(std::string("the profile lacks ") + key);
        double figure = found->second;
        values.erase(found);
        return figure;
    };
    auto whole = [&take](const char *key) {
        double figure = take(key);
        if (figure != std::floor(figure)) throw std::invalid_argument(std::string(key) + " takes a whole number");
        return static_cast<uint32_t>(figure);
    };
    NandTiming timing;
    timing.pageSize = whole("page_size");
    timing.blockSize = whole("block_size");
    timing.readUs = whole("read_us");
    timing.programUs = whole("program_us");
    timing.eraseUs = whole("erase_us");
    timing.busMbPerS = take("bus_mb_per_s");
    if (!values.empty()) throw std::invalid_argument("unknown key " + values.begin()->first);
    // The zero tests must stay ahead of the modulo, which would otherwise divide by zero.
    if (timing.pageSize == 0 || timing.blockSize == 0 || timing.blockSize % timing.pageSize != 0)
        throw std::invalid_argument("block_size must be a whole number of pages");
    if (timing.busMbPerS <= 0) throw std::invalid_argument("bus_mb_per_s must be above 0");
    return timing;
}

// Counts the pages touched, not the bytes: with the typical profile, 2 bytes at offset 2047 touch
// pages 0 and 1 and cost 2 * 25000 + 2 * 51200 = 152400 ns.
uint64_t NandReadNs(const NandTiming &timing, uint64_t offset, size_t length) {
    if (length == 0) return 0;
    const uint64_t first = offset / timing.pageSize, last = (offset + length - 1) / timing.pageSize;
    const uint64_t pages = last - first + 1;
    return pages * timing.readUs * 1000 + static_cast<uint64_t>(TransferNs(timing, pages));
}

// Needs no offset, because NandWrite refuses one that is not page-aligned. A full page of the
// typical profile costs 250000 + 51200 = 301200 ns.
uint64_t NandProgramNs(const NandTiming &timing, size_t length) {
    const uint64_t pages = Pages(timing, length);
    return pages * timing.programUs * 1000 + static_cast<uint64_t>(TransferNs(timing, pages));
}

// Widened before multiplying: at 2000 us per block, 32 bits would overflow from 2148 blocks on.
uint64_t NandEraseNs(const NandTiming &timing, uint32_t blocks) { return uint64_t{blocks} * timing.eraseUs * 1000; }

}  // namespace nvsim
