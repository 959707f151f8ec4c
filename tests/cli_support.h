// Helpers for the tests of the command-line tools: a phone like the one
// nvkeep-sim makes, the paths of the built tools, and a small JSON checker.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace clitest {

// The build's own bin folder (the probe's), where nvkeep and nvkeep-sim are.
inline std::string BinDir() {
    std::string probe = nvsim::ProbePath();
    return probe.substr(0, probe.rfind('/'));
}
inline std::string ToolPath() { return BinDir() + "/nvkeep"; }
inline std::string SimToolPath() { return BinDir() + "/nvkeep-sim"; }

constexpr const char *kNvdataPath = "/KelmoDir/nvdata/EEPROM.dat";

// Items 0..25 as the nvdata file holds them: ID_DPOT=64, TEST_STATUS=PASS,
// the rest "0".
inline std::string NvdataFile(const std::vector<std::pair<uint32_t, std::string>> &changes = {}) {
    std::vector<std::string> texts(26, "0");
    texts[0] = "64";
    texts[9] = "PASS";
    for (const auto &change : changes) texts.at(change.first) = change.second;
    return nvtest::NvdataFile(texts);
}

// A phone with the standard flash, an nvdata file, a boot environment, a
// running SIP system with an H.323 system in the other pair, and
// application data.
inline nvsim::DeviceDescription PhoneDescription(const nvsim::FlashImage &image = nvsim::FlashImage::Standard()) {
    nvsim::DeviceDescription description = nvtest::PhoneDescription(image);
    description.files[kNvdataPath] = {NvdataFile(), 0640};
    description.bootEnv = {{"kelmo_ID_LCD_GLASS", "GLASS_NKL43\n"}, {"ethaddr", "02:1a:2b:3c:4d:5e\n"},
                    {"kelmo_MODEL_NUM", "NK-7300\n"},        {"kelmo_HW_VER", "V03\n"},
                    {"kelmo_GEN_VER", "1.2\n"}};
    description.ubi0["KelmoStatic/lib/MIB/lib_sip_MIB.so"] = "sip";
    description.ubi1["KelmoStatic/lib/MIB/lib_h323_MIB.so"] = "h323";
    description.files["/KelmoStatic/lib/MIB/lib_sip_MIB.so"] = {"sip", 0644};
    nvsim::ImageDescription appdata;
    appdata.version = "appdata-2.4.1";
    appdata.recordLength = 144;
    std::vector<uint8_t> record = nvsim::FlashImage::MetadataRecord(appdata, 0);
    description.files["/KelmoDir/application-data/.metadata"] = {std::string(record.begin(), record.end()), 0644};
    return description;
}

// Whether text is exactly one JSON value (RFC 8259), blanks around it allowed.
class JsonChecker {
public:
    static bool Valid(const std::string &text) {
        JsonChecker checker(text);
        checker.blanks();
        if (!checker.value()) return false;
        checker.blanks();
        return checker.at_ == text.size();
    }

private:
    explicit JsonChecker(const std::string &text) : text_(text) {}

    bool more() const { return at_ < text_.size(); }
    char peek() const { return more() ? text_[at_] : '\0'; }
    void blanks() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
    }
    bool literal(const char *word) {
        std::string w = word;
        if (text_.compare(at_, w.size(), w) != 0) return false;
        at_ += w.size();
        return true;
    }
    bool value() {
        if (++depth_ > 64) return false;
        bool ok = false;
        switch (peek()) {
        case '{': ok = object(); break;
        case '[': ok = array(); break;
        case '"': ok = string(); break;
        case 't': ok = literal("true"); break;
        case 'f': ok = literal("false"); break;
        case 'n': ok = literal("null"); break;
        default: ok = number();
        }
        --depth_;
        return ok;
    }
    bool object() {
        ++at_;
        blanks();
        if (peek() == '}') return ++at_, true;
        for (;;) {
            blanks();
            if (!string()) return false;
            blanks();
            if (peek() != ':') return false;
            ++at_;
            blanks();
            if (!value()) return false;
            blanks();
            if (peek() == '}') return ++at_, true;
            if (peek() != ',') return false;
            ++at_;
        }
    }
    bool array() {
        ++at_;
        blanks();
        if (peek() == ']') return ++at_, true;
        for (;;) {
            blanks();
            if (!value()) return false;
            blanks();
            if (peek() == ']') return ++at_, true;
            if (peek() != ',') return false;
            ++at_;
        }
    }
    bool string() {
        if (peek() != '"') return false;
        for (++at_; more(); ++at_) {
            unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') return ++at_, true;
            if (c < 0x20) return false;
            if (c != '\\') continue;
            ++at_;
            char e = peek();
            if (e == 'u') {
                if (at_ + 4 >= text_.size()) return false;
                for (int i = 0; i < 4; ++i)
                    if (!std::isxdigit(static_cast<unsigned char>(text_[++at_]))) return false;
            } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos || e == '\0') {
                return false;
            }
        }
        return false;
    }
    bool digits() {
        size_t start = at_;
        while (std::isdigit(static_cast<unsigned char>(peek()))) ++at_;
        return at_ > start;
    }
    bool number() {
        if (peek() == '-') ++at_;
        if (peek() == '0') ++at_;
        else if (!digits()) return false;
        if (peek() == '.') {
            ++at_;
            if (!digits()) return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++at_;
            if (peek() == '+' || peek() == '-') ++at_;
            if (!digits()) return false;
        }
        return true;
    }

    const std::string &text_;
    size_t at_ = 0;
    int depth_ = 0;
};

}  // namespace clitest
