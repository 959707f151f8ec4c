// SPDX-License-Identifier: MIT
#include "escape.h"

#include <cstdio>
#include <cstring>

#include "parse.h"

namespace nvkeep_tool {

// Turns item texts into one-line or shell-quoted forms and back. Printable pairs with Unescape and
// ShellQuote with ShellUnquote; each pair must change together, or written output no longer reads
// back to the same bytes. The two forms are told apart by a leading quote, which Printable
// therefore never leaves bare. Both readers scan from left to right and report malformed input
// through their return value, Unescape with an empty optional and a reason, ShellUnquote with 0.
// ShellName tests the name side of a shell assignment, which quoting cannot repair.
std::string Printable(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Without the cast, a byte from 0x80 up would be negative where char is signed, pass the
        // test for control bytes and be escaped; as unsigned it is copied unchanged.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            // Doubling keeps a literal backslash apart from an escape: the four characters \x41 in
            // an item come out as \\x41 and do not read back as A.
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f || (c == '\'' && i == 0)) {
            // An escape takes four characters and the terminating NUL, so eight bytes are enough;
            // a newline becomes \x0a.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    // Only a marker that the tool adds may end a line in " [not committed]".
    const size_t marker = std::strlen(kNotCommittedMarker);
    // The size test comes first because the subtraction would wrap for a text shorter than the
    // marker. Only the marker's leading space is replaced, so "a [not committed]" becomes
    // "a\x20[not committed]", which Unescape restores.
    if (out.size() >= marker && out.compare(out.size() - marker, marker, kNotCommittedMarker) == 0)
        out.replace(out.size() - marker, 1, "\\x20");
    return out;
}

// Stops at the first bad escape and drops what it had decoded. An empty text is a valid result,
// distinct from no result, and *problem is written only on failure.
std::optional<std::string> Unescape(const std::string &text, std::string *problem) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            // Skips the second backslash, so that it cannot start an escape of its own: \\x41
            // gives a backslash followed by x41.
            ++i;
        } else if (i + 3 < text.size() && text[i + 1] == 'x') {
            // Both digits are known to be present here; a cut-off \x4 at the end goes to the last
            // branch. Zero is refused because item texts hold no NUL.
            std::optional<std::vector<uint8_t>> byte = ParseHex(text.substr(i + 2, 2));
            if (!byte || byte->front() == 0) {
                *problem = "\"" + text.substr(i, 4) + "\" is no byte (write \\xHH, 01..ff)";
                return std::nullopt;
            }
            out += static_cast<char>(byte->front());
            // Together with the loop's own step this passes all four characters of the escape.
            i += 3;
        } else {
            *problem = "a backslash starts neither \\\\ nor \\xHH (write \\\\ for a backslash)";
            return std::nullopt;
        }
    }
    return out;
}

std::string ShellQuote(const std::string &text) {
    std::string out = "'";
    // A single quote cannot be escaped inside single quotes, so the run is closed, \' added and a
    // new run opened: it's becomes 'it'\''s'. An empty text still gives '', a complete word.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

size_t ShellUnquote(const std::string &quoted, std::string *text) {
    // '...' runs, joined by \' (the form ShellQuote writes).
    text->clear();
    size_t at = 0;
    for (;;) {
        // Runs at the start and again after each \', so a text that ends right after \' is
        // incomplete. On a return of 0, *text may already hold the earlier runs.
        if (at >= quoted.size() || quoted[at] != '\'') return 0;
        size_t close = quoted.find('\'', at + 1);
        if (close == std::string::npos) return 0;
        text->append(quoted, at + 1, close - at - 1);
        at = close + 1;
        // For 'it'\''s' the first run ends with at = 4, where \' follows, so a quote is added and
        // the next run starts at 6; it ends with at = 9, the result. When at equals the size,
        // compare sees an empty rest and the function returns.
        if (quoted.compare(at, 2, "\\'") != 0) return at;
        *text += '\'';
        at += 2;
    }
}

bool ShellName(const std::string &text) {
    // The empty test must come before text[0] is examined. 2nd is refused, _2 is accepted.
    if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
    for (char c : text)
        if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

}  // namespace nvkeep_tool
