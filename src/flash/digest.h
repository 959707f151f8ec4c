// SPDX-License-Identifier: MIT
// SHA-256 check of an image against the digest in its metadata record.
#pragma once

#include <cstdint>

namespace nvkeep {

// 0 when the digest of the record's dataLength bytes from data matches.
int VerifyDigest(const uint8_t *record, const uint8_t *data);

}  // namespace nvkeep
