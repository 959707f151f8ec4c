// SPDX-License-Identifier: MIT
#include "json.h"

#include <cstdio>

namespace nvkeep_tool::json {

namespace {

constexpr char kReplacement[] = "\xef\xbf\xbd";  // U+FFFD in UTF-8

// The length of the valid UTF-8 sequence at text[at] (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF); 0 when it is none.
size_t Utf8Length(const std::string &text, size_t at) {
    // char may be signed, and then bytes from 0x80 up would compare as negative numbers.
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    if (lead < 0x80) return 1;
    // 0x80..0xbf only continue a sequence, 0xc0 and 0xc1 could only start overlong forms, and
    // leads above 0xf4 lie past U+10FFFF; these all give 0.
    if (lead >= 0xc2 && lead <= 0xdf) length = 2;
    else if (lead >= 0xe0 && lead <= 0xef) length = 3;
    else if (lead >= 0xf0 && lead <= 0xf4) length = 4;
    else return 0;
    // Four leads narrow the second byte: e0 and f0 to exclude overlong forms, ed to exclude
    // surrogates, f4 to stay within U+10FFFF. For example ed a0 80 would be U+D800, and a0 is
    // above the 9f allowed here.
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
    // A sequence cut off by the end of the text is invalid, and the loop below may then index
    // without a further check.
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[at + i]);
        if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xbf)) return 0;
    }
    return length;
}

}  // namespace

bool IsUtf8(const std::string &text) {
    for (size_t at = 0; at < text.size();) {
        const size_t length = Utf8Length(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string Hex(const std::string &bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string Str(const std::string &text) {
    std::string out = "\"";
    for (size_t at = 0; at < text.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            size_t length = Utf8Length(text, at);
            if (length == 0) {
                out += kReplacement;
            } else {
                out.append(text, at, length);
                at += length - 1;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string Num(int64_t value) { return std::to_string(value); }
std::string Bool(bool value) { return value ? "true" : "false"; }

// The key is raw text and is escaped here, but value must already be JSON, from Str, Num or
// another object's str(). A repeated key is not merged: both members are written.
Object &Object::add(const std::string &key, const std::string &value) {
    members_.push_back(Str(key) + ":" + value);
    return *this;
}

std::string Object::str() const {
    std::string out = "{";
    for (size_t i = 0; i < members_.size(); ++i) out += (i ? "," : "") + members_[i];
    return out + "}";
}

// As in Object::add, value must already be JSON text; Strings is the way in for raw texts.
Array &Array::add(const std::string &value) {
    values_.push_back(value);
    return *this;
}

std::string Array::str() const {
    std::string out = "[";
    for (size_t i = 0; i < values_.size(); ++i) out += (i ? "," : "") + values_[i];
    return out + "]";
}

std::string Strings(const std::vector<std::string> &texts) {
    Array array;
    for (const std::string &text : texts) array.add(Str(text));
    return array.str();
}

// Works character by character without parsing, so it relies on balanced brackets and on no blanks
// between tokens, which would be copied as they are. {"a":[]} becomes three lines, the middle one
// "a": [] indented by two spaces.
std::string Pretty(const std::string &compact) {
    std::string out;
    int depth = 0;
    bool inString = false;
    // depth must not fall below zero, as the cast would turn it into a huge count of blanks.
    auto newline = [&] { out += '\n' + std::string(2 * static_cast<size_t>(depth), ' '); };
    for (size_t i = 0; i < compact.size(); ++i) {
        char c = compact[i];
        if (inString) {
            out += c;
            // The character after a backslash is copied unexamined, so an escaped quote does not
            // end the string. Str never leaves a backslash last, so there is one to take.
            if (c == '\\') out += compact[++i];
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; out += c; break;
        case '{':
        case '[':
            out += c;
            // An empty object or array stays on its line.
            if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
                out += compact[++i];
            } else {
                ++depth;
                newline();
            }
            break;
        case '}':
        // The depth falls before the line break so that the bracket lines up with the line that
        // opened it.
        case ']': --depth; newline(); out += c; break;
        case ',': out += c; newline(); break;
        case ':': out += ": "; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace nvkeep_tool::json
