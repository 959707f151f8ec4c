// SPDX-License-Identifier: MIT
// The rules by which the library accepts an image in a partition (its
// metadata record and SHA-256 digest), applied to a file before it is
// written, so that a broken image never replaces a sound one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nvkeep_tool {

// The flash's erase block: all of partitions 0..6, the unit of 7 and 8.
constexpr uint32_t kEraseBlock = 131072;

// Where an image's record lies: at the end of the one block of copies 1..3
// (kind 0), at the start of the stream of the pair images 7 and 8 (kind 1).
enum class ImageKind { Copy, Pair };

// "" when image is a sound image of that kind, else why not.
std::string CheckImage(const std::vector<uint8_t> &image, ImageKind kind);

// The number of bytes a pair image's record and data take (0 when the
// first bytes hold no plausible record).
uint64_t PairImageExtent(const uint8_t *stream, size_t available);

}  // namespace nvkeep_tool
