// SPDX-License-Identifier: MIT
// nvcall: runs the library calls named on its command line, one command per
// argument, and prints one result line per command (see README.md).
#include <dirent.h>
#include <time.h>

#include <cerrno>
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "nvkeep.h"

namespace {

constexpr uint32_t kBlock = 131072;
// Sizes above this are handed to the library with a buffer of this many
// bytes: enough for every real request, and the library must refuse such
// sizes before touching the buffer.
constexpr uint64_t kMaxBuffer = 16u << 20;

// A command that cannot be parsed ends the program like an unknown one.
[[noreturn]] void Unknown(const std::string &command) {
    fflush(stdout);
    fprintf(stderr, "nvcall: unknown command: %s\n", command.c_str());
    exit(2);
}

[[noreturn]] void Fatal(const std::string &command, const char *what) {
    fflush(stdout);
    fprintf(stderr, "nvcall: %s: %s\n", command.c_str(), what);
    exit(2);
}

// Numbers are decimal, or hexadecimal after 0x.
int Base(const std::string &text) {
    size_t digits = text.rfind('-', 0) == 0 ? 1 : 0;
    return text.compare(digits, 2, "0x") == 0 || text.compare(digits, 2, "0X") == 0 ? 16 : 10;
}

// The words of one command: single blanks separate them, and the last text
// argument takes the rest.
class Words {
public:
    explicit Words(const std::string &command) : command_(command) {}

    bool atEnd() const { return pos_ > command_.size(); }

    std::string word() {
        if (atEnd()) Unknown(command_);
        size_t blank = command_.find(' ', pos_);
        if (blank == std::string::npos) blank = command_.size();
        std::string result = command_.substr(pos_, blank - pos_);
        pos_ = blank + 1;
        return result;
    }

    std::string rest() {
        if (atEnd()) return {};
        std::string result = command_.substr(pos_);
        pos_ = command_.size() + 1;
        return result;
    }

    uint32_t number() {
        std::string text = word();
        char *end = nullptr;
        errno = 0;
        unsigned long long value = strtoull(text.c_str(), &end, Base(text));
        if (text.empty() || *end != '\0' || errno != 0) Unknown(command_);
        return static_cast<uint32_t>(value);
    }

    int integer() {
        std::string text = word();
        char *end = nullptr;
        errno = 0;
        long long value = strtoll(text.c_str(), &end, Base(text));
        if (text.empty() || *end != '\0' || errno != 0) Unknown(command_);
        return static_cast<int>(value);
    }

    void finish() {
        if (!atEnd()) Unknown(command_);
    }

    const std::string &command() const { return command_; }

private:
    std::string command_;
    size_t pos_ = 0;
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `\xHH` stands for one byte in text arguments.
std::string Unescape(const std::string &text) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && HexDigit(text[i + 2]) >= 0 &&
            HexDigit(text[i + 3]) >= 0) {
            result += static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3]));
            i += 3;
        } else {
            result += text[i];
        }
    }
    return result;
}

// Pairs of hex digits, or `\xHH`, one byte each.
std::vector<uint8_t> ParseHex(const std::string &command, const std::string &text) {
    std::vector<uint8_t> bytes;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'x') i += 2;
        if (i + 1 >= text.size() || HexDigit(text[i]) < 0 || HexDigit(text[i + 1]) < 0) Unknown(command);
        bytes.push_back(static_cast<uint8_t>(HexDigit(text[i]) * 16 + HexDigit(text[i + 1])));
        i += 2;
    }
    return bytes;
}

std::string Quote(const char *text, size_t length) {
    std::string result = "\"";
    for (size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\\': result += "\\\\"; break;
            case '"': result += "\\\""; break;
            case '\n': result += "\\n"; break;
            case '\r': result += "\\r"; break;
            case '\t': result += "\\t"; break;
            default:
                if (c < 0x20 || c > 0x7e) {
                    char escaped[5];
                    snprintf(escaped, sizeof escaped, "\\x%02x", c);
                    result += escaped;
                } else {
                    result += static_cast<char>(c);
                }
        }
    }
    return result + "\"";
}

// The text in buffer up to its first NUL within size bytes.
std::string QuoteBuffer(const char *buffer, size_t size) {
    const void *nul = memchr(buffer, '\0', size);
    size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - buffer) : size;
    return Quote(buffer, length);
}

std::string Hex(const uint8_t *bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string result;
    result.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        result += digits[bytes[i] >> 4];
        result += digits[bytes[i] & 15];
    }
    return result;
}

// A buffer of at least one byte (never a null pointer), prefilled.
std::vector<uint8_t> Buffer(const std::string &command, uint64_t size, uint8_t fill) {
    try {
        return std::vector<uint8_t>(size > 0 ? static_cast<size_t>(size) : 1, fill);
    } catch (const std::bad_alloc &) {
        Fatal(command, "cannot allocate the buffer");
    } catch (const std::length_error &) {
        Fatal(command, "cannot allocate the buffer");
    }
}

uint64_t Capped(uint32_t size) { return size < kMaxBuffer ? size : kMaxBuffer; }

void WriteDeviceFile(const std::string &command, const std::string &path, const uint8_t *data, size_t length) {
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) Fatal(command, strerror(errno));
    bool written = fwrite(data, 1, length, file) == length;
    if (fclose(file) != 0 || !written) Fatal(command, "cannot write the file");
}

std::vector<uint8_t> ReadDeviceFile(const std::string &command, const std::string &path) {
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) Fatal(command, strerror(errno));
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(file);
    return bytes;
}

int OpenDescriptors() {
    DIR *folder = opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    int count = 0;
    while (readdir(folder) != nullptr) ++count;
    closedir(folder);
    return count - 3;  // ".", ".." and the folder's own descriptor
}

int visits = 0;
int stopAt = 0;

int Visit(uint32_t dataIndex, const char *name) {
    ++visits;
    printf("  visit %" PRIu32 " %s\n", dataIndex, name != nullptr ? name : "(null)");
    return visits == stopAt ? 5 : 0;
}

struct Result {
    int code = 0;
    std::string data;  // without the leading blank; empty: none
    bool hasData = false;

    void set(std::string text) {
        data = std::move(text);
        hasData = true;
    }
};

Result Run(const std::string &command) {
    Words words(command);
    std::string verb = words.word();
    Result r;

    if (verb == "read") {
        uint32_t index = words.number();
        uint32_t size = words.atEnd() ? 28 : words.number();
        words.finish();
        std::vector<uint8_t> buffer = Buffer(command, size, '#');
        r.code = NvKeep_Read(index, reinterpret_cast<char *>(buffer.data()), size);
        if (size > 0) r.set(QuoteBuffer(reinterpret_cast<char *>(buffer.data()), size));
    } else if (verb == "read-null") {
        uint32_t index = words.number();
        words.finish();
        r.code = NvKeep_Read(index, nullptr, 28);
    } else if (verb == "write" || verb == "writecommit") {
        uint32_t index = words.number();
        std::string text = Unescape(words.rest());
        r.code = verb == "write" ? NvKeep_Write(index, text.c_str()) : NvKeep_WriteCommit(index, text.c_str());
    } else if (verb == "write-null" || verb == "writecommit-null") {
        uint32_t index = words.number();
        words.finish();
        r.code = verb == "write-null" ? NvKeep_Write(index, nullptr) : NvKeep_WriteCommit(index, nullptr);
    } else if (verb == "commit" || verb == "startupdate" || verb == "cancel" || verb == "clear-kelmofs" ||
               verb == "clear-nvdata" || verb == "pload" || verb == "pinit" || verb == "pshow" ||
               verb == "swap-set" || verb == "swap-get") {
        words.finish();
        if (verb == "commit") r.code = NvKeep_Commit();
        if (verb == "startupdate") r.code = NvKeep_StartUpdate();
        if (verb == "cancel") r.code = NvKeep_Cancel();
        if (verb == "clear-kelmofs") r.code = NvKeep_Clear_KelmoFS();
        if (verb == "clear-nvdata") r.code = NvKeep_Clear_Nvdata();
        if (verb == "pload") r.code = kelmo_read_partition();
        if (verb == "pinit") r.code = kelmo_init_partition();
        if (verb == "pshow") r.code = kelmo_show_partition();
        if (verb == "swap-set") r.code = Flash_Set_Swapping_Flag();
        if (verb == "swap-get") r.code = Flash_Get_Swapping_Flag();
    } else if (verb == "name") {
        uint32_t index = words.number();
        words.finish();
        const char *name = nullptr;
        r.code = NvKeep_IndexToName(index, &name);
        if (name != nullptr) r.set(Quote(name, strlen(name)));
    } else if (verb == "name-null") {
        uint32_t index = words.number();
        words.finish();
        r.code = NvKeep_IndexToName(index, nullptr);
    } else if (verb == "index" || verb == "index-nullout") {
        std::string name = Unescape(words.rest());
        if (verb == "index") {
            constexpr uint32_t kUnset = 0xdeadbeef;
            uint32_t index = kUnset;
            r.code = NvKeep_NameToIndex(name.c_str(), &index);
            if (r.code == 0 || index != kUnset) r.set(std::to_string(index));
        } else {
            r.code = NvKeep_NameToIndex(name.c_str(), nullptr);
        }
    } else if (verb == "index-null") {
        words.finish();
        uint32_t index = 0;
        r.code = NvKeep_NameToIndex(nullptr, &index);
    } else if (verb == "foreach") {
        stopAt = words.atEnd() ? 0 : words.integer();
        words.finish();
        visits = 0;
        r.code = NvKeep_DoForEach(Visit);
    } else if (verb == "foreach-null") {
        words.finish();
        r.code = NvKeep_DoForEach(nullptr);
    } else if (verb == "wbuf") {
        uint32_t base = words.number();
        std::vector<uint8_t> bytes = ParseHex(command, words.rest());
        size_t length = bytes.size();
        if (bytes.empty()) bytes.push_back(0);
        r.code = NvKeep_Write_Buffer(bytes.data(), static_cast<uint32_t>(length), base);
    } else if (verb == "wbuf-len") {
        uint32_t base = words.number();
        uint32_t length = words.number();
        words.finish();
        std::vector<uint8_t> bytes = Buffer(command, Capped(length), 0);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
        r.code = NvKeep_Write_Buffer(bytes.data(), length, base);
    } else if (verb == "rbuf") {
        uint32_t base = words.number();
        uint32_t length = words.number();
        words.finish();
        std::vector<uint8_t> out = Buffer(command, length, 0xee);
        r.code = NvKeep_Read_Buffer(out.data(), length, base);
        r.set(Hex(out.data(), length));
    } else if (verb == "rawread") {
        uint32_t offset = words.number();
        uint32_t size = words.number();
        std::string file = words.rest();
        std::vector<uint8_t> buffer = Buffer(command, size, 0xee);
        r.code = NvKeep_Raw_Read(offset, size, buffer.data());
        if (file.empty()) {
            r.set(Hex(buffer.data(), size));
        } else {
            WriteDeviceFile(command, file, buffer.data(), size);
        }
    } else if (verb == "rawread-null") {
        uint32_t offset = words.number();
        uint32_t size = words.number();
        words.finish();
        r.code = NvKeep_Raw_Read(offset, size, nullptr);
    } else if (verb == "rawwrite") {
        uint32_t offset = words.number();
        std::vector<uint8_t> bytes = ParseHex(command, words.rest());
        size_t length = bytes.size();
        if (bytes.empty()) bytes.push_back(0);
        r.code = NvKeep_Raw_Write_Commit(offset, static_cast<uint32_t>(length), bytes.data());
    } else if (verb == "rawwrite-fill") {
        uint32_t offset = words.number();
        uint32_t size = words.number();
        uint32_t value = words.number();
        words.finish();
        std::vector<uint8_t> bytes = Buffer(command, Capped(size), static_cast<uint8_t>(value));
        r.code = NvKeep_Raw_Write_Commit(offset, size, bytes.data());
    } else if (verb == "rawwrite-null") {
        uint32_t offset = words.number();
        uint32_t size = words.number();
        words.finish();
        r.code = NvKeep_Raw_Write_Commit(offset, size, nullptr);
    } else if (verb == "pread") {
        uint32_t partition = words.number();
        uint32_t length = words.number();
        std::string file = words.rest();
        std::vector<uint8_t> buffer = Buffer(command, length > kBlock ? length : kBlock, 0xee);
        r.code = Flash_Partition_Read(partition, buffer.data(), length);
        if (!file.empty()) WriteDeviceFile(command, file, buffer.data(), length);
    } else if (verb == "pwrite") {
        uint32_t partition = words.number();
        uint32_t length = words.number();
        std::string file = words.rest();
        if (file.empty()) Unknown(command);
        std::vector<uint8_t> content = ReadDeviceFile(command, file);
        uint64_t wanted = length > content.size() ? length : content.size();
        uint64_t blocks = wanted == 0 ? 1 : (wanted + kBlock - 1) / kBlock;
        std::vector<uint8_t> buffer = Buffer(command, blocks * kBlock, 0xff);
        std::copy(content.begin(), content.end(), buffer.begin());
        r.code = Flash_Partition_Write(partition, buffer.data(), length);
    } else if (verb == "ptable") {
        words.finish();
        PartitionEntry table[NVKEEP_PARTITION_COUNT];
        memset(table, 0xee, sizeof table);
        r.code = kelmo_get_partition_table(table);
        std::string pairs;
        for (const PartitionEntry &entry : table) {
            char pair[32];
            snprintf(pair, sizeof pair, "%s%" PRIx32 ":%" PRIx32, pairs.empty() ? "" : ",", entry.offset, entry.size);
            pairs += pair;
        }
        r.set(pairs);
    } else if (verb == "meta") {
        int image = words.integer();
        uint32_t size = words.number();
        words.finish();
        std::vector<uint8_t> out = Buffer(command, size, 0xee);
        r.code = Flash_MetaData_Read(image, out.data(), size);
        r.set(Hex(out.data(), size));
    } else if (verb == "version" || verb == "version-raw") {
        int type = words.integer();
        uint32_t size = words.number();
        words.finish();
        std::vector<uint8_t> out = Buffer(command, size, '#');
        char *text = reinterpret_cast<char *>(out.data());
        r.code = verb == "version" ? Flash_GetSoftwareVersion(type, text, size)
                                   : Flash_GetSoftwareVersionRaw(type, text, size);
        r.set(QuoteBuffer(text, size));
    } else if (verb == "apptype") {
        int type = words.integer();
        int argument = words.integer();
        words.finish();
        r.code = Flash_GetApplicationType(type, argument);
    } else if (verb == "sleep") {
        uint32_t ms = words.number();
        words.finish();
        fflush(stdout);
        timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    } else if (verb == "echo") {
        words.rest();
    } else if (verb == "fds") {
        // The descriptors the process holds, to show that failures leave none behind.
        words.finish();
        r.set(std::to_string(OpenDescriptors()));
    } else if (verb == "clock") {
        words.finish();
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        r.set(std::to_string(int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000));
    } else {
        Unknown(command);
    }
    return r;
}

int64_t NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

// With NVCALL_SLOW_MS set, every command that takes longer than that many
// milliseconds is reported on standard error.
int main(int argc, char **argv) {
    const char *slowSetting = getenv("NVCALL_SLOW_MS");
    const int64_t slowMs = slowSetting != nullptr ? strtoll(slowSetting, nullptr, 10) : -1;
    for (int i = 1; i < argc; ++i) {
        std::string command = argv[i];
        const int64_t started = NowMs();
        Result r = Run(command);
        const int64_t took = NowMs() - started;
        printf("= %s -> %d", command.c_str(), r.code);
        if (r.hasData) printf(" %s", r.data.c_str());
        printf("\n");
        fflush(stdout);
        if (slowMs >= 0 && took > slowMs) fprintf(stderr, "nvcall: %s took %lld ms\n", command.c_str(), static_cast<long long>(took));
    }
    return 0;
}
