// SPDX-License-Identifier: MIT
// The record checksum against its definition, one table step per byte:
// the input at every alignment of a word, at every length up to 64 bytes
// and in full. The seeds reach past the length where long data takes the
// braided path.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "item.h"

using namespace nvkeep;
using nvfuzz::Require;

namespace {

uint32_t ByteWise(const uint8_t *p, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    while (length-- > 0) {
        crc ^= *p++;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> copy(size + 8);
    for (size_t shift = 0; shift < 8; ++shift) {
        uint8_t *at = copy.data() + shift;
        if (size > 0) memcpy(at, data, size);
        for (size_t length = 0; length <= size && length <= 64; ++length) {
            Require(CalcChecksum(at, static_cast<uint32_t>(length)) == ByteWise(at, length), "a short length");
        }
        Require(CalcChecksum(at, static_cast<uint32_t>(size)) == ByteWise(at, size), "the whole input");
        if (size > 0) {
            Require(CalcChecksum(at + 1, static_cast<uint32_t>(size - 1)) == ByteWise(at + 1, size - 1),
                    "all but the first byte");
        }
    }
    return 0;
}
