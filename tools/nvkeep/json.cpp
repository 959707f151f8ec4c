// SPDX-License-Identifier: MIT
#include "json.h"

#include <cstdio>

namespace nvkeep_tool::json {

std::string Str(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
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

Object &Object::add(const std::string &key, const std::string &value) {
    members_.push_back(Str(key) + ":" + value);
    return *this;
}

std::string Object::str() const {
    std::string out = "{";
    for (size_t i = 0; i < members_.size(); ++i) out += (i ? "," : "") + members_[i];
    return out + "}";
}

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

std::string Pretty(const std::string &compact) {
    std::string out;
    int depth = 0;
    bool inString = false;
    auto newline = [&] { out += '\n' + std::string(2 * static_cast<size_t>(depth), ' '); };
    for (size_t i = 0; i < compact.size(); ++i) {
        char c = compact[i];
        if (inString) {
            out += c;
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
        case ']': --depth; newline(); out += c; break;
        case ',': out += c; newline(); break;
        case ':': out += ": "; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace nvkeep_tool::json
