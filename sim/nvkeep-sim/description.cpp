// SPDX-License-Identifier: MIT
#include "description.h"

#include <cctype>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "format.h"

namespace nvkeep_sim {

namespace {

// A text of blanks alone gives "". The carriage return is in the set because getline removes just
// the newline, so lines ending in CR LF parse like the others.
std::string Trim(const std::string &text) {
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One pass from left to right: what an escape produces is never read again, so a doubled backslash
// followed by n gives a backslash and the letter n, not a line end.
std::string Unescape(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash that ends the text has nothing to escape and is kept as it stands.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char next = text[++i];
        if (next == 'n') out += '\n';
        else if (next == 't') out += '\t';
        else if (next == '\\') out += '\\';
        else if (next == 'x' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
            // Here i is at the x. For \x41 the digits 4 and 1 give 4 * 16 + 1 = 65, the letter A.
            out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            i += 2;
        } else {
            // An \x without two hexadecimal digits after it also ends here.
            throw std::invalid_argument(std::string("unknown escape \\") + next);
        }
    }
    return out;
}

uint32_t Number(const std::string &text) {
    // Nine digits reach at most 999999999, which fits uint32_t, so the conversion below cannot
    // overflow. Leading zeros count towards the nine.
    if (text.empty() || text.size() > 9) throw std::invalid_argument("\"" + text + "\" is not a number");
    // Signs and inner blanks are refused here; stoul alone would accept a leading minus and wrap.
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("\"" + text + "\" is not a number");
    return static_cast<uint32_t>(std::stoul(text));
}

bool YesNo(const std::string &text) {
    if (text == "yes") return true;
    if (text == "no") return false;
    throw std::invalid_argument("expected yes or no, not \"" + text + "\"");
}

Application ApplicationOf(const std::string &text) {
    if (text == "sip") return Application::Sip;
    if (text == "h323") return Application::H323;
    if (text == "none") return Application::None;
    throw std::invalid_argument("expected sip, h323 or none, not \"" + text + "\"");
}

// Each Last is one past the end of its range, and the gaps between the ranges belong to no medium.
bool HasTier(uint32_t index) {
    namespace format = nvkeep::format;
    return (index >= format::kNvdataFirst && index < format::kNvdataLast) ||
           (index >= format::kSettingsFirst && index < format::kSettingsLast) ||
           (index >= format::kFactoryFirst && index < format::kFactoryLast);
}

// Top folders of the phone that the host or the harness provides: /bin and
// /lib are links into the host's /usr in the phone's folder, so a file
// written through them would land on the host.
const char *const kProvidedFolders[] = {"bin", "lib", "lib32", "lib64", "libx32", "usr", "etc", "dev", "proc", "sys", "sim"};

// A path inside the phone: absolute, without "..", and, once its "." and
// repeated slashes are gone, not in a provided folder, so that it cannot
// reach outside the phone's folder. Gives that normal form.
std::string CheckedDevicePath(const std::string &path) {
    if (path.size() < 2 || path[0] != '/') throw std::invalid_argument("file path \"" + path + "\" is not absolute");
    if (path.back() == '/') throw std::invalid_argument("file path \"" + path + "\" names a folder");
    std::istringstream parts(path);
    // This must look at the path as written, since normalizing folds ".." away. Whole parts are
    // compared, so a name like "..b" passes.
    for (std::string part; std::getline(parts, part, '/');)
        if (part == "..") throw std::invalid_argument("file path \"" + path + "\" contains ..");
    const std::string normal = std::filesystem::path(path).lexically_normal().string();
    // Normalizing can uncover a folder: "/a/." becomes "/a/", and "/." becomes "/".
    if (normal.size() < 2 || normal.back() == '/')
        throw std::invalid_argument("file path \"" + path + "\" names a folder");
    // For "/usr/x" the second slash is at 4, so three characters from 1 give "usr". With no second
    // slash the count is huge and substr stops at the end of the text. Taking the normal form
    // keeps "/./usr/x" from hiding its top folder.
    const std::string top = normal.substr(1, normal.find('/', 1) - 1);
    for (const char *provided : kProvidedFolders)
        if (top == provided) throw std::invalid_argument("file path \"" + path + "\" is in /" + top + ", which the host or the simulation provides");
    return normal;
}

void CheckVariableName(const std::string &name) {
    if (name.empty()) throw std::invalid_argument("empty variable name");
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            throw std::invalid_argument("variable name \"" + name + "\" may hold only letters, digits and _");
}

// Changes phone in place, so for a repeated key the later line wins, except that flash.bad adds to
// its list. A throw may leave phone partly changed; ParseDescription then returns nothing.
void Apply(PhoneDescription &phone, const std::string &key, const std::string &rawValue) {
    std::string value = Unescape(rawValue);
    auto starts = [&key](const char *prefix) { return key.rfind(prefix, 0) == 0; };

    if (key == "flash.blocks") {
        phone.flashBlocks = Number(value);
        if (phone.flashBlocks < 40 || phone.flashBlocks > 1024) throw std::invalid_argument("flash.blocks must be 40..1024");
    } else if (key == "flash.bad") {
        std::istringstream list(value);
        // "12, 30" splits into "12" and " 30", hence the Trim. An empty entry between two commas
        // is refused by Number.
        for (std::string block; std::getline(list, block, ',');) phone.badBlocks.push_back(Number(Trim(block)));
    } else if (starts("item.")) {
        uint32_t index = Number(key.substr(5));
        if (!HasTier(index)) throw std::invalid_argument("item " + std::to_string(index) + " is kept in no medium (0..25, 100..162, 200..296)");
        // Lengths are measured after unescaping, so \x20 counts as one character.
        if (value.size() > nvkeep::format::kItemTextMax) throw std::invalid_argument("item text longer than 27 characters");
        phone.items[index] = value;
    } else if (key == "nvdata") {
        phone.nvdataFile = YesNo(value);
    } else if (key == "env") {
        if (value != "none") throw std::invalid_argument("env takes only none");
        phone.standardBootEnv = false;
        // Order matters: this drops variables set by earlier lines, while later env.NAME lines
        // still add theirs.
        phone.bootEnv.clear();
    } else if (starts("env.")) {
        CheckVariableName(key.substr(4));
        phone.bootEnv[key.substr(4)] = value;
    } else if (starts("file.")) {
        // The normal form is the map key, so "/a//b" and "/a/b" name one file.
        phone.files[CheckedDevicePath(key.substr(5))] = value;
    } else if (key == "running") {
        phone.running = ApplicationOf(value);
    } else if (key == "rootfs.0" || key == "rootfs.1") {
        // The comparison above admits just the endings 0 and 1, so the last character gives a
        // valid array index.
        phone.rootfs[key.back() - '0'] = ApplicationOf(value);
    } else if (key == "version.single") {
        phone.singleVersion = value;
    } else if (key == "version.pair0" || key == "version.pair1") {
        phone.pairVersion[key.back() - '0'] = value;
    } else if (key == "version.rootfs0" || key == "version.rootfs1") {
        phone.rootfsVersion[key.back() - '0'] = value;
    } else if (key == "version.appdata") {
        phone.appdataVersion = value;
    } else {
        throw std::invalid_argument("unknown key \"" + key + "\"");
    }
    // One check for all the version keys; an unknown one has already thrown above.
    if (starts("version.") && value.size() > 95) throw std::invalid_argument("version text longer than 95 characters");
}

}  // namespace

// Starts from the defaults of PhoneDescription and lays the lines over them in order. The first
// bad line ends the parse.
PhoneDescription ParseDescription(const std::string &text) {
    PhoneDescription phone;
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        // Counted before blank lines and comments are skipped, so that messages give the line's
        // place in the text.
        ++number;
        std::string trimmed = Trim(line);
        if (trimmed.empty() || trimmed[0] == '#') continue;
        // The first = splits the line, so a value may hold more of them: "env.A = x=y" sets A to
        // "x=y".
        size_t equals = trimmed.find('=');
        try {
            if (equals == std::string::npos) throw std::invalid_argument("expected key = value");
            // Trimming comes before the unescaping in Apply; the other way round, a \x20 or \t at
            // either end of a value would be lost.
            Apply(phone, Trim(trimmed.substr(0, equals)), Trim(trimmed.substr(equals + 1)));
        } catch (const std::exception &error) {
            throw std::invalid_argument("line " + std::to_string(number) + ": " + error.what());
        }
    }
    return phone;
}

}  // namespace nvkeep_sim
