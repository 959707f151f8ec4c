// SPDX-License-Identifier: MIT
// The rules by which the library accepts an image in a partition (its
// metadata record and SHA-256 digest, format.h), applied to a file before it
// is written, so that a broken image never replaces a sound one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format.h"

namespace nvkeep_tool {

namespace format = nvkeep::format;

// "" when image is a sound image for partitions of that role (an image
// copy or a pair image), else why not.
std::string CheckImage(const std::vector<uint8_t> &image, format::PartitionRole role);

// The number of bytes a pair image's record and data take (0 when the
// first bytes hold no plausible record).
uint64_t PairImageExtent(const uint8_t *stream, size_t available);

}  // namespace nvkeep_tool
