// SPDX-License-Identifier: MIT
// The boot environment tool's answer: any output on the pipe; the first
// line, as much of it as fits, becomes the item's text.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "item.h"
#include "owners.h"
#include "tiers.h"

using namespace nvkeep;
using nvfuzz::Require;

NVFUZZ_QUIET

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The whole answer fits the pipe, so that one thread can write it first.
    if (size > 16384) return -1;
    int ends[2];
    Require(pipe2(ends, O_CLOEXEC) == 0, "a pipe");
    Descriptor reader(ends[0]);
    Descriptor writer(ends[1]);
    Require(write(writer.get(), data, size) == static_cast<ssize_t>(size), "the answer is written");
    writer.reset();  // the end of the answer
    char value[100];
    const Answer answer = ReadFirstLine(reader.get(), value, sizeof value, NowMs() + 10000);
    reader.reset();
    Require(answer == Answer::kRead, "a finished answer is read");

    const size_t length = strlen(value);
    Require(length <= 99, "at most 99 characters");
    const uint8_t *newline = static_cast<const uint8_t *>(memchr(data, '\n', size));
    const size_t line = newline != nullptr ? static_cast<size_t>(newline - data) : size;
    const size_t taken = line < 99 ? line : 99;
    Require(memcmp(value, data, length) == 0 && length <= taken, "the value is the start of the first line");
    Require(length == taken || memchr(data, '\0', taken) != nullptr, "all of the line that fits, up to a NUL");

    ItemRecord record{};
    const int stored = StoreItem(value, &record);
    Require((stored == 0) == (length <= format::kItemTextMax), "stored exactly when it fits an item");
    if (stored == 0) {
        char back[format::kItemTextSize];
        Require(RetrieveItem(&record, back, sizeof back) == 0 && strcmp(back, value) == 0, "the item reads back");
    }
    return 0;
}
