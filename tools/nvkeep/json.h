// SPDX-License-Identifier: MIT
// Just enough JSON to write the tool's documents: values are built as text,
// objects and arrays collect them in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nvkeep_tool::json {

// A JSON string. Item texts are bytes without a character set: valid UTF-8
// passes unchanged, and only what JSON requires is escaped (", \ and bytes
// below 0x20). Each byte that is not part of valid UTF-8 becomes U+FFFD, so
// that every parser takes the document; where IsUtf8 is false, the writer
// adds the exact bytes beside it (Hex, "value_hex").
std::string Str(const std::string &text);
// Whether text is valid UTF-8 (RFC 3629) throughout.
bool IsUtf8(const std::string &text);
// The bytes as lower-case hex, two digits each.
std::string Hex(const std::string &bytes);
std::string Num(int64_t value);
std::string Bool(bool value);
inline const char *Null() { return "null"; }

class Object {
public:
    Object &add(const std::string &key, const std::string &value);
    std::string str() const;

private:
    std::vector<std::string> members_;
};

class Array {
public:
    Array &add(const std::string &value);
    std::string str() const;
    bool empty() const { return values_.empty(); }

private:
    std::vector<std::string> values_;
};

// An array of strings.
std::string Strings(const std::vector<std::string> &texts);

// A compact document of this writer laid out with two-space indents, one
// member or element per line.
std::string Pretty(const std::string &compact);

}  // namespace nvkeep_tool::json
