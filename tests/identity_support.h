// Helpers shared by the tests of binary values and the software identity
// queries: a phone with the standard flash, the probe's output after a
// marker with the log prefix's line numbers masked, and hex of byte strings.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cctype>
#include <string>
#include <vector>

#include "device.h"
#include "flash_image.h"

namespace identitytest {

constexpr const char *kBegin = "echo begin";

inline nvsim::DeviceSpec PhoneSpec(const nvsim::FlashImage &image = nvsim::FlashImage::Standard()) {
    nvsim::DeviceSpec spec;
    nvsim::FlashSpec flash;
    flash.image = image.bytes();
    spec.flash = flash;
    return spec;
}

// Line numbers of the log prefix change with every edit of the library.
// (No std::regex: GCC 12 warns inside it under the sanitizers.)
inline std::string Masked(const std::string &text) {
    const std::string prefix = "libnvkeep (line ";
    std::string masked;
    size_t at = 0;
    for (size_t found; (found = text.find(prefix, at)) != std::string::npos;) {
        size_t digits = found + prefix.size();
        size_t end = digits;
        while (end < text.size() && isdigit(static_cast<unsigned char>(text[end]))) ++end;
        masked.append(text, at, digits - at);
        masked += end > digits ? "N" : "";
        at = end;
    }
    return masked + text.substr(at);
}

// One library message as it appears in masked output.
inline std::string Log(const std::string &function, const std::string &unit, const std::string &text) {
    return "libnvkeep (line N of " + function + " in " + unit + "): " + text;
}

// The masked output after the marker: what the commands printed, without
// what loading the library printed.
inline std::string AfterBegin(const std::string &out) {
    const std::string marker = "= echo begin -> 0\n";
    const size_t at = out.find(marker);
    return at == std::string::npos ? "<no marker in: " + out + ">" : Masked(out.substr(at + marker.size()));
}

inline std::string Calls(nvsim::Device &device, std::vector<std::string> commands,
                       const nvsim::RunOptions &options = {}) {
    commands.insert(commands.begin(), kBegin);
    return AfterBegin(device.call(commands, options).out);
}

// The probe's result line of one command, without and with data.
inline std::string Result(const std::string &command, int result) {
    return "= " + command + " -> " + std::to_string(result) + "\n";
}
inline std::string Result(const std::string &command, int result, const std::string &data) {
    return "= " + command + " -> " + std::to_string(result) + " " + data + "\n";
}

inline std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

inline std::string Hex(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

inline std::string UpperHex(const std::vector<uint8_t> &bytes) {
    std::string text = Hex(bytes);
    for (char &c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

inline std::vector<uint8_t> Pattern(size_t length, uint32_t seed) {
    std::vector<uint8_t> data(length);
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t &byte : data) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 23);
    }
    return data;
}

}  // namespace identitytest
