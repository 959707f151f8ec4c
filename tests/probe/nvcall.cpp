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

// Each command-line argument passes from main to Run, which splits off the first word with Words,
// finds it in kCommands and calls that entry's handler. The handler takes its arguments from the
// same Words object in order, prepares any buffers, calls the library and returns a Result for
// main to print. All commands share one process and run in argument order, so whatever state the
// library keeps there carries over to later commands. A library error code is only printed, while
// a malformed command or a failed file or allocation step ends the program with status 2.
constexpr uint32_t kBlock = 131072;
// Sizes above this are handed to the library with a buffer of this many
// bytes: enough for every real request, and the library must refuse such
// sizes before touching the buffer.
constexpr uint64_t kMaxBuffer = 16u << 20;

// A command that cannot be parsed ends the program like an unknown one.
[[noreturn]] void Unknown(const std::string &command) {
    // Flushing first puts the results of earlier commands ahead of this message when both streams
    // go to the same place.
    fflush(stdout);
    fprintf(stderr, "nvcall: unknown command: %s\n", command.c_str());
    exit(2);
}

// For a well-formed command that the probe itself cannot carry out. Like Unknown it does not
// return, so callers need no error path after it.
[[noreturn]] void Fatal(const std::string &command, const char *what) {
    fflush(stdout);
    fprintf(stderr, "nvcall: %s: %s\n", command.c_str(), what);
    exit(2);
}

// Numbers are decimal, or hexadecimal after 0x.
int Base(const std::string &text) {
    // A leading minus sign is stepped over, so "-0x10" is recognised as hexadecimal too.
    size_t digits = text.rfind('-', 0) == 0 ? 1 : 0;
    return text.compare(digits, 2, "0x") == 0 || text.compare(digits, 2, "0X") == 0 ? 16 : 10;
}

// The words of one command: single blanks separate them, and the last text
// argument takes the rest.
class Words {
public:
    explicit Words(const std::string &command) : command_(command) {}

    // The position must be past the end, not at it. After the last word of "read 5" (6 characters)
    // pos_ is 7, which is the end; in "write 5 " the trailing blank leaves pos_ at 8, equal to the
    // size, so one empty argument is still to come.
    bool atEnd() const { return pos_ > command_.size(); }

    std::string word() {
        if (atEnd()) Unknown(command_);
        size_t blank = command_.find(' ', pos_);
        // The last word has no blank after it. Treating the end of the command as one makes the
        // next line take the remainder and moves pos_ one past the size, which atEnd() looks for.
        if (blank == std::string::npos) blank = command_.size();
        std::string result = command_.substr(pos_, blank - pos_);
        pos_ = blank + 1;
        return result;
    }

    std::string rest() {
        // A missing text argument reads as an empty one, so callers for which it is mandatory must
        // check for that themselves.
        if (atEnd()) return {};
        std::string result = command_.substr(pos_);
        pos_ = command_.size() + 1;
        return result;
    }

    uint32_t number() {
        std::string text = word();
        char *end = nullptr;
        // strtoull reports overflow through errno and leaves it alone on success, so an old value
        // has to be cleared first.
        errno = 0;
        unsigned long long value = strtoull(text.c_str(), &end, Base(text));
        // The whole word must be consumed: "12a" is refused, and so is a bare "0x", where parsing
        // stops at the x. The empty word needs its own test because it also leaves end at the
        // terminating NUL.
        if (text.empty() || *end != '\0' || errno != 0) Unknown(command_);
        // Keeps the low 32 bits. strtoull accepts a minus sign, so "-1" becomes 4294967295, a
        // short way to write the largest size or index.
        return static_cast<uint32_t>(value);
    }

    // The signed counterpart of number(), for arguments that may be negative.
    int integer() {
        std::string text = word();
        char *end = nullptr;
        errno = 0;
        long long value = strtoll(text.c_str(), &end, Base(text));
        if (text.empty() || *end != '\0' || errno != 0) Unknown(command_);
        return static_cast<int>(value);
    }

    // Handlers call this before the library call, so a command with surplus words ends the program
    // without having had any effect.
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
        // The bound on i + 3 keeps both digit lookups inside the text. An incomplete or malformed
        // escape such as "\x4" is not an error; its characters are copied as they stand.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && HexDigit(text[i + 2]) >= 0 &&
            HexDigit(text[i + 3]) >= 0) {
            // "\x41" gives 4 * 16 + 1 = 65. "\x00" puts a NUL into the string, and a handler that
            // passes c_str() then hands over a C string that ends there.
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
        // Skips only the prefix; the two digits after it go through the same check as plain pairs,
        // so both spellings can be mixed in one argument.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'x') i += 2;
        // An odd digit count fails here: with "414" the second round starts at the last character
        // and finds no partner for it.
        if (i + 1 >= text.size() || HexDigit(text[i]) < 0 || HexDigit(text[i + 1]) < 0) Unknown(command);
        bytes.push_back(static_cast<uint8_t>(HexDigit(text[i]) * 16 + HexDigit(text[i + 1])));
        i += 2;
    }
    return bytes;
}

std::string Quote(const char *text, size_t length) {
    std::string result = "\"";
    for (size_t i = 0; i < length; ++i) {
        // Unsigned, so that bytes from 0x80 up compare as greater than 0x7e and print as two hex
        // digits instead of a sign-extended value.
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\\': result += "\\\\"; break;
            case '"': result += "\\\""; break;
            case '\n': result += "\\n"; break;
            case '\r': result += "\\r"; break;
            case '\t': result += "\\t"; break;
            default:
                if (c < 0x20 || c > 0x7e) {
                    // Room for the backslash, the x, two digits and the terminating NUL.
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
    // Without a NUL the whole buffer is shown, so a missing terminator is visible in the output.
    // With size 0 the result is an empty pair of quotes.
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
        // Size 0 still allocates one byte, because data() of an empty vector may be null and the
        // commands ending in -null are the ones meant to pass null.
        return std::vector<uint8_t>(size > 0 ? static_cast<size_t>(size) : 1, fill);
    } catch (const std::bad_alloc &) {
        Fatal(command, "cannot allocate the buffer");
    } catch (const std::length_error &) {
        Fatal(command, "cannot allocate the buffer");
    }
}

// Limits only the allocation; callers still pass the uncapped size to the library. For 0xffffffff
// the buffer has 16777216 bytes while the call states 4294967295.
uint64_t Capped(uint32_t size) { return size < kMaxBuffer ? size : kMaxBuffer; }

void WriteDeviceFile(const std::string &command, const std::string &path, const uint8_t *data, size_t length) {
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) Fatal(command, strerror(errno));
    bool written = fwrite(data, 1, length, file) == length;
    // fclose stands first in the condition so that the file is closed even after a short write. It
    // also flushes stdio's buffer, so a full disk may show up only here.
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
    // Descriptors prints this -1 as its data, which no real count can equal.
    if (folder == nullptr) return -1;
    int count = 0;
    while (readdir(folder) != nullptr) ++count;
    closedir(folder);
    return count - 3;  // ".", ".." and the folder's own descriptor
}

// Visit receives only an index and a name, so the counter and the stopping point have to live
// outside it. ForEach sets both before each run.
int visits = 0;
int stopAt = 0;

int Visit(uint32_t dataIndex, const char *name) {
    ++visits;
    printf("  visit %" PRIu32 " %s\n", dataIndex, name != nullptr ? name : "(null)");
    // The count is raised before this test and so starts at 1: with stopAt 3 the third visit
    // returns 5, and with stopAt 0 each visit returns 0.
    return visits == stopAt ? 5 : 0;
}

struct Result {
    int code = 0;
    std::string data;  // without the leading blank; empty: none
    // Tells empty data from no data: main prints a blank and then the text whenever this is set,
    // so an empty text leaves a line that ends in a blank.
    bool hasData = false;

    void set(std::string text) {
        data = std::move(text);
        hasData = true;
    }
};

// A call of the library with no arguments and no data. The handlers take
// the call as `auto` so that any result type of it will do.
template <auto call>
Result NoArguments(Words &words) {
    words.finish();
    Result r;
    r.code = call();
    return r;
}

Result Read(Words &words) {
    uint32_t index = words.number();
    // The size is optional and defaults to 28.
    uint32_t size = words.atEnd() ? 28 : words.number();
    words.finish();
    // The '#' fill shows what the library left alone: a call with size 4 that writes nothing
    // prints "####".
    std::vector<uint8_t> buffer = Buffer(words.command(), size, '#');
    Result r;
    r.code = NvKeep_Read(index, reinterpret_cast<char *>(buffer.data()), size);
    // With size 0 the buffer is one byte the library was not told about, so no data is reported.
    if (size > 0) r.set(QuoteBuffer(reinterpret_cast<char *>(buffer.data()), size));
    return r;
}

template <auto call>
Result WriteText(Words &words) {
    uint32_t index = words.number();
    // Takes everything after the index, blanks included. With no text given, the library receives
    // an empty string, not a null pointer.
    std::string text = Unescape(words.rest());
    Result r;
    r.code = call(index, text.c_str());
    return r;
}

template <auto call>
Result WriteNull(Words &words) {
    uint32_t index = words.number();
    words.finish();
    Result r;
    r.code = call(index, nullptr);
    return r;
}

Result Name(Words &words) {
    uint32_t index = words.number();
    words.finish();
    const char *name = nullptr;
    Result r;
    r.code = NvKeep_IndexToName(index, &name);
    // Depends on the pointer, not on the code, so a name stored by a failing call would show as
    // well.
    if (name != nullptr) r.set(Quote(name, strlen(name)));
    return r;
}

Result Index(Words &words) {
    std::string name = Unescape(words.rest());
    // A marker that reveals whether the library stored an index. A failing call that leaves it
    // untouched prints no data; a successful call that stored nothing would print 3735928559.
    constexpr uint32_t kUnset = 0xdeadbeef;
    uint32_t index = kUnset;
    Result r;
    r.code = NvKeep_NameToIndex(name.c_str(), &index);
    if (r.code == 0 || index != kUnset) r.set(std::to_string(index));
    return r;
}

Result ForEach(Words &words) {
    stopAt = words.atEnd() ? 0 : words.integer();
    words.finish();
    // Several foreach commands may run in one process, so the count must restart or the stop would
    // come at the wrong visit.
    visits = 0;
    Result r;
    r.code = NvKeep_DoForEach(Visit);
    return r;
}

// Hex bytes as given, at least one byte of buffer for an empty run.
Result WriteBuffer(Words &words) {
    uint32_t base = words.number();
    std::vector<uint8_t> bytes = ParseHex(words.command(), words.rest());
    // Taken before the padding byte is added, so an empty run reaches the library as length 0 with
    // a valid pointer.
    size_t length = bytes.size();
    if (bytes.empty()) bytes.push_back(0);
    Result r;
    r.code = NvKeep_Write_Buffer(bytes.data(), static_cast<uint32_t>(length), base);
    return r;
}

Result WriteBufferOfLength(Words &words) {
    uint32_t base = words.number();
    uint32_t length = words.number();
    words.finish();
    std::vector<uint8_t> bytes = Buffer(words.command(), Capped(length), 0);
    // Byte i holds i modulo 256, so a shifted or misplaced write can be told from a correct one,
    // except for shifts by multiples of 256.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    Result r;
    r.code = NvKeep_Write_Buffer(bytes.data(), length, base);
    return r;
}

Result ReadBuffer(Words &words) {
    uint32_t base = words.number();
    uint32_t length = words.number();
    words.finish();
    std::vector<uint8_t> out = Buffer(words.command(), length, 0xee);
    Result r;
    r.code = NvKeep_Read_Buffer(out.data(), length, base);
    // All the requested bytes are printed whatever the code was; those the library did not write
    // appear as "ee".
    r.set(Hex(out.data(), length));
    return r;
}

Result RawRead(Words &words) {
    uint32_t offset = words.number();
    uint32_t size = words.number();
    std::string file = words.rest();
    std::vector<uint8_t> buffer = Buffer(words.command(), size, 0xee);
    Result r;
    r.code = NvKeep_Raw_Read(offset, size, buffer.data());
    // With a file name the bytes go there and the result line carries only the code. The file is
    // written even when the read failed, and then holds the 0xee fill wherever nothing was read.
    if (file.empty()) {
        r.set(Hex(buffer.data(), size));
    } else {
        WriteDeviceFile(words.command(), file, buffer.data(), size);
    }
    return r;
}

Result RawReadNull(Words &words) {
    uint32_t offset = words.number();
    uint32_t size = words.number();
    words.finish();
    Result r;
    r.code = NvKeep_Raw_Read(offset, size, nullptr);
    return r;
}

Result RawWrite(Words &words) {
    uint32_t offset = words.number();
    std::vector<uint8_t> bytes = ParseHex(words.command(), words.rest());
    size_t length = bytes.size();
    if (bytes.empty()) bytes.push_back(0);
    Result r;
    r.code = NvKeep_Raw_Write_Commit(offset, static_cast<uint32_t>(length), bytes.data());
    return r;
}

Result RawWriteFill(Words &words) {
    uint32_t offset = words.number();
    uint32_t size = words.number();
    uint32_t value = words.number();
    words.finish();
    // Only the low byte of the value counts: 0x1ff fills with 0xff.
    std::vector<uint8_t> bytes = Buffer(words.command(), Capped(size), static_cast<uint8_t>(value));
    Result r;
    r.code = NvKeep_Raw_Write_Commit(offset, size, bytes.data());
    return r;
}

Result RawWriteNull(Words &words) {
    uint32_t offset = words.number();
    uint32_t size = words.number();
    words.finish();
    Result r;
    r.code = NvKeep_Raw_Write_Commit(offset, size, nullptr);
    return r;
}

Result PartitionRead(Words &words) {
    uint32_t partition = words.number();
    uint32_t length = words.number();
    std::string file = words.rest();
    // The buffer is never smaller than kBlock, even for a short read, but only the requested
    // length is written to the file.
    std::vector<uint8_t> buffer = Buffer(words.command(), length > kBlock ? length : kBlock, 0xee);
    Result r;
    r.code = Flash_Partition_Read(partition, buffer.data(), length);
    if (!file.empty()) WriteDeviceFile(words.command(), file, buffer.data(), length);
    return r;
}

Result PartitionWrite(Words &words) {
    uint32_t partition = words.number();
    uint32_t length = words.number();
    std::string file = words.rest();
    if (file.empty()) Unknown(words.command());
    std::vector<uint8_t> content = ReadDeviceFile(words.command(), file);
    // The buffer must hold both the whole file, which is copied in below, and the length the
    // library is told, whichever is larger.
    uint64_t wanted = length > content.size() ? length : content.size();
    // Rounds up to whole blocks, with at least one. A file of 200000 bytes and a length of 100000
    // give (200000 + 131071) / 131072 = 2 blocks, a buffer of 262144 bytes.
    uint64_t blocks = wanted == 0 ? 1 : (wanted + kBlock - 1) / kBlock;
    // Bytes beyond the file's content stay 0xff, so a length greater than the file writes that
    // fill after it.
    std::vector<uint8_t> buffer = Buffer(words.command(), blocks * kBlock, 0xff);
    std::copy(content.begin(), content.end(), buffer.begin());
    Result r;
    // The length is the one from the command, not the file's size, so the two can be made to
    // differ on purpose.
    r.code = Flash_Partition_Write(partition, buffer.data(), length);
    return r;
}

Result PartitionTable(Words &words) {
    words.finish();
    PartitionEntry table[NVKEEP_PARTITION_COUNT];
    // An entry the library does not fill in prints as a recognisable run of "ee" digits instead of
    // stack leftovers.
    memset(table, 0xee, sizeof table);
    Result r;
    r.code = kelmo_get_partition_table(table);
    std::string pairs;
    for (const PartitionEntry &entry : table) {
        char pair[32];
        // The longest pair is a comma, eight digits, a colon, eight digits and the NUL: 19 bytes,
        // well within the 32.
        snprintf(pair, sizeof pair, "%s%" PRIx32 ":%" PRIx32, pairs.empty() ? "" : ",", entry.offset, entry.size);
        pairs += pair;
    }
    r.set(pairs);
    return r;
}

Result MetaData(Words &words) {
    int image = words.integer();
    uint32_t size = words.number();
    words.finish();
    std::vector<uint8_t> out = Buffer(words.command(), size, 0xee);
    Result r;
    r.code = Flash_MetaData_Read(image, out.data(), size);
    r.set(Hex(out.data(), size));
    return r;
}

template <auto call>
Result Version(Words &words) {
    int type = words.integer();
    uint32_t size = words.number();
    words.finish();
    std::vector<uint8_t> out = Buffer(words.command(), size, '#');
    char *text = reinterpret_cast<char *>(out.data());
    Result r;
    r.code = call(type, text, size);
    // Unlike Read, this sets data for size 0 too, which prints as an empty pair of quotes.
    r.set(QuoteBuffer(text, size));
    return r;
}

Result ApplicationType(Words &words) {
    int type = words.integer();
    int argument = words.integer();
    words.finish();
    Result r;
    r.code = Flash_GetApplicationType(type, argument);
    return r;
}

Result Sleep(Words &words) {
    uint32_t ms = words.number();
    words.finish();
    fflush(stdout);
    // 1500 ms becomes 1 second and 500000000 ns; nanosleep requires the second part to stay below
    // one billion.
    timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // When a signal interrupts it, nanosleep stores the time left in its second argument, so each
    // retry sleeps only the remainder.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    return {};
}

// The descriptors the process holds, to show that failures leave none behind.
Result Descriptors(Words &words) {
    words.finish();
    Result r;
    r.set(std::to_string(OpenDescriptors()));
    return r;
}

Result Clock(Words &words) {
    words.finish();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    Result r;
    // Microseconds: 12 s and 345678901 ns print as 12345678. The clock's starting point is
    // unspecified, so only differences between two readings mean something. Widening to 64 bits
    // comes before the multiplication.
    r.set(std::to_string(int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000));
    return r;
}

// The repair's report: the copies rewritten and those still not whole (as
// bits of partition numbers) and block 0's outcome.
Result Repair(Words &words) {
    words.finish();
    NvKeepRepairReport report = {};
    report.size = sizeof report;
    Result r;
    r.code = NvKeep_Repair(&report);
    char text[96];
    snprintf(text, sizeof text, "rewritten=0x%" PRIx32 " notwhole=0x%" PRIx32 " block0=%" PRId32, report.rewritten,
             report.notWhole, report.block0);
    r.set(text);
    return r;
}

// The generation this probe holds, from one wait to the next.
uint32_t g_generation = NVKEEP_NO_GENERATION;

Result WaitForChange(Words &words) {
    const int ms = words.integer();
    words.finish();
    fflush(stdout);
    Result r;
    r.code = NvKeep_WaitForChange(&g_generation, ms);
    r.set(std::to_string(g_generation));
    return r;
}

// Declared ahead because the table refers to this handler and the handler walks the table.
Result ListCommands(Words &words);

struct Command {
    const char *name;       // the command's first word
    const char *arguments;  // the words after it, as README.md writes them
    // A plain function pointer: the lambdas in the table fit because they capture nothing, and the
    // template handlers because each is instantiated for one library call.
    Result (*run)(Words &);
};

// Every command, in the order of README.md's table.
// Message handlers: one that prints each message as the library would
// (the output must not change), one that names the reporting call.
void PrintMessage(const NvKeepMessage *message, void *) { printf("%s\n", message->text); }
void PrintMessageAndCall(const NvKeepMessage *message, void *) { printf("  message %s: %s\n", message->call, message->text); }

Result SetHandler(Words &words) {
    const std::string kind = words.word();
    NvKeepMessageHandler handler = kind == "print"   ? PrintMessage
                                   : kind == "calls" ? PrintMessageAndCall
                                   : kind == "off"   ? nullptr
                                                     : (Unknown("handler " + kind), nullptr);
    Result r;
    r.code = NvKeep_SetMessageHandler(handler, nullptr);
    return r;
}

// The store report's members the tests look at, as NAME=VALUE words.
Result StoreReport(Words &) {
    NvKeepReport report;
    memset(&report, 0xee, sizeof report);
    Result r;
    r.code = NvKeep_Report(&report, sizeof report);
    r.set("region=" + std::to_string(report.region) + " problem=" + std::to_string(report.region_problem) +
             " loaded=" + std::to_string(report.loaded) + " base=" + std::to_string(report.base) +
             " base_partition=" + std::to_string(report.base_partition) + " copies=" +
             std::to_string(report.copies[0].state) + "," + std::to_string(report.copies[1].state) + "," +
             std::to_string(report.copies[2].state) + " writer=" + std::to_string(report.writer));
    return r;
}

const Command kCommands[] = {
    {"read", "I [SIZE]", Read},
    {"read-null", "I",
     [](Words &words) {
         uint32_t index = words.number();
         words.finish();
         Result r;
         r.code = NvKeep_Read(index, nullptr, 28);
         return r;
     }},
    {"write", "I TEXT", WriteText<NvKeep_Write>},
    {"write-null", "I", WriteNull<NvKeep_Write>},
    {"writecommit", "I TEXT", WriteText<NvKeep_WriteCommit>},
    {"writecommit-null", "I", WriteNull<NvKeep_WriteCommit>},
    {"commit", "", NoArguments<NvKeep_Commit>},
    {"startupdate", "", NoArguments<NvKeep_StartUpdate>},
    {"cancel", "", NoArguments<NvKeep_Cancel>},
    {"clear-kelmofs", "", NoArguments<NvKeep_Clear_KelmoFS>},
    {"clear-nvdata", "", NoArguments<NvKeep_Clear_Nvdata>},
    {"name", "I", Name},
    {"name-null", "I",
     [](Words &words) {
         uint32_t index = words.number();
         words.finish();
         Result r;
         r.code = NvKeep_IndexToName(index, nullptr);
         return r;
     }},
    {"index", "NAME", Index},
    {"index-null", "",
     [](Words &words) {
         words.finish();
         // A valid place for the result, so that the name is the only null argument; index-nullout
         // tests the opposite case.
         uint32_t index = 0;
         Result r;
         r.code = NvKeep_NameToIndex(nullptr, &index);
         return r;
     }},
    {"index-nullout", "NAME",
     [](Words &words) {
         std::string name = Unescape(words.rest());
         Result r;
         r.code = NvKeep_NameToIndex(name.c_str(), nullptr);
         return r;
     }},
    {"foreach", "[STOP]", ForEach},
    {"foreach-null", "",
     [](Words &words) {
         words.finish();
         Result r;
         r.code = NvKeep_DoForEach(nullptr);
         return r;
     }},
    {"wbuf", "BASE HEX", WriteBuffer},
    {"wbuf-len", "BASE LEN", WriteBufferOfLength},
    {"rbuf", "BASE LEN", ReadBuffer},
    {"rawread", "OFF SIZE [FILE]", RawRead},
    {"rawread-null", "OFF SIZE", RawReadNull},
    {"rawwrite", "OFF HEX", RawWrite},
    {"rawwrite-fill", "OFF SIZE BYTE", RawWriteFill},
    {"rawwrite-null", "OFF SIZE", RawWriteNull},
    {"pread", "P LEN [FILE]", PartitionRead},
    {"pwrite", "P LEN FILE", PartitionWrite},
    {"pload", "", NoArguments<kelmo_read_partition>},
    {"pinit", "", NoArguments<kelmo_init_partition>},
    {"pshow", "", NoArguments<kelmo_show_partition>},
    {"ptable", "", PartitionTable},
    {"meta", "IMG SIZE", MetaData},
    {"version", "TYPE SIZE", Version<Flash_GetSoftwareVersion>},
    {"version-raw", "TYPE SIZE", Version<Flash_GetSoftwareVersionRaw>},
    {"swap-set", "", NoArguments<Flash_Set_Swapping_Flag>},
    {"swap-get", "", NoArguments<Flash_Get_Swapping_Flag>},
    {"apptype", "TYPE ARG", ApplicationType},
    {"repair", "", Repair},
    {"wait", "MS", WaitForChange},
    {"sleep", "MS", Sleep},
    {"echo", "TEXT",
     [](Words &words) {
         // The text needs no handling here, since main repeats the whole command in its result
         // line: "echo begin" prints "= echo begin -> 0". This makes it usable as a marker between
         // other output.
         words.rest();
         return Result{};
     }},
    {"handler", "KIND", SetHandler},
    {"report", "", StoreReport},
    {"fds", "", Descriptors},
    {"clock", "", Clock},
    {"commands", "", ListCommands},
};

// Prints one line per command of the table, for the test that holds
// README.md's table to it.
Result ListCommands(Words &words) {
    words.finish();
    for (const Command &command : kCommands) {
        // The separating blank is printed only when there are arguments, so a command without them
        // leaves no trailing blank.
        printf("  command %s%s%s\n", command.name, *command.arguments != '\0' ? " " : "", command.arguments);
    }
    return {};
}

Result Run(const std::string &command) {
    Words words(command);
    const std::string verb = words.word();
    for (const Command &entry : kCommands) {
        // The verb must match exactly. By now words stands just after it, so the handler's first
        // read yields the first argument.
        if (verb == entry.name) return entry.run(words);
    }
    Unknown(command);
}

// Monotonic time, so setting the system clock during a command does not distort its measured
// duration.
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
    // Unset gives -1, which turns the report off, as any negative value does. Text that is not a
    // number reads as 0, so every command measured at 1 ms or more is then reported.
    const int64_t slowMs = slowSetting != nullptr ? strtoll(slowSetting, nullptr, 10) : -1;
    for (int i = 1; i < argc; ++i) {
        std::string command = argv[i];
        const int64_t started = NowMs();
        // Does not come back for a malformed command; the result lines of the commands before it
        // are already out by then.
        Result r = Run(command);
        const int64_t took = NowMs() - started;
        printf("= %s -> %d", command.c_str(), r.code);
        if (r.hasData) printf(" %s", r.data.c_str());
        printf("\n");
        // Flushed after every command so that finished results are not lost if a later library
        // call crashes the process.
        fflush(stdout);
        if (slowMs >= 0 && took > slowMs) fprintf(stderr, "nvcall: %s took %lld ms\n", command.c_str(), static_cast<long long>(took));
    }
    // Reached once all commands were carried out, whatever codes the library returned; callers
    // have to read those from the result lines.
    return 0;
}
