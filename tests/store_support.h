// Helpers shared by the item store tests: the library's log prefix with its
// line number masked, the probe's output after a marker, and the layout of
// the shared region as another process sees it.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device.h"

namespace storetest {

// Line numbers of the log prefix change with every edit of the library.
inline std::string Masked(const std::string &text) {
    const std::string head = "libnvkeep (line ";
    std::string result;
    size_t from = 0;
    for (size_t at; (at = text.find(head, from)) != std::string::npos;) {
        size_t digits = at + head.size();
        size_t end = digits;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        result.append(text, from, digits - from);
        if (end > digits && text.compare(end, 4, " of ") == 0) {
            result += "N";
        } else {
            result.append(text, digits, end - digits);
        }
        from = end;
    }
    return result + text.substr(from);
}

// One library message as it appears in masked output.
inline std::string Log(const std::string &function, const std::string &unit, const std::string &text) {
    return "libnvkeep (line N of " + function + " in " + unit + "): " + text;
}

constexpr const char *kBegin = "echo begin";

// The masked output after the "echo begin" marker: what the commands
// printed, without what loading the library printed.
inline std::string AfterBegin(const std::string &out) {
    const std::string marker = "= echo begin -> 0\n";
    const size_t at = out.find(marker);
    return at == std::string::npos ? "<no marker in: " + out + ">" : Masked(out.substr(at + marker.size()));
}

// Runs the commands after the marker and returns what they printed. The
// probe must end normally and quietly (a sanitizer report ends it otherwise).
inline std::string Commands(nvsim::Device &device, std::vector<std::string> commands,
                            const nvsim::RunOptions &options = {}) {
    commands.insert(commands.begin(), kBegin);
    nvsim::RunResult result = device.call(commands, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return AfterBegin(result.out);
}

// The shared region's layout on the build's own platform.
struct CacheImage {
    uint32_t ready;
    pthread_rwlock_t lock;
    uint32_t dirty[10];
    uint8_t items[297][32];
};
constexpr const char *kCachePath = "/dev/shm/libnvkeep_cache";

// A 32-byte item record: the text zero-padded to 28 bytes, then the
// little-endian CRC-32 of those bytes without the final complement.
inline std::string Record(const std::string &text) {
    std::string record(32, '\0');
    record.replace(0, text.size(), text);
    uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < 28; ++i) {
        crc ^= static_cast<uint8_t>(record[i]);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    for (int i = 0; i < 4; ++i) record[28 + i] = static_cast<char>((crc >> (8 * i)) & 0xFFu);
    return record;
}

// An nvdata file of 26 records holding the given texts (missing ones "").
inline std::string NvdataFile(const std::vector<std::string> &texts) {
    std::string file;
    for (size_t i = 0; i < 26; ++i) file += Record(i < texts.size() ? texts[i] : "");
    return file;
}

}  // namespace storetest
