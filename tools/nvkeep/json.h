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
// below 0x20). Any other byte B (one that is not part of valid UTF-8) is
// written as \udcBB, the lone low surrogate U+DC00 + B, as Python's
// "surrogateescape" decodes such bytes: no valid UTF-8 gives those code
// points, so a reader gets the same bytes back, e.g. in Python
// json.loads(doc)[...].encode("utf-8", "surrogateescape").
std::string Str(const std::string &text);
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
