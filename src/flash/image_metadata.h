// SPDX-License-Identifier: MIT
// The metadata record of an image (lengths, kind, version text, digest) and
// the rules it is accepted by, under the names the flash layer and the
// software identity calls use. They are stated in format.h.
#pragma once

#include <cstdint>

#include "format.h"
#include "geometry.h"

namespace nvkeep {

using format::kDataLengthOffset;
using format::kDigestOffset;
using format::kDigestSize;
using format::kImageKindOffset;
using format::kImageKindPair;
using format::kImageKindSingle;
using format::kMetadataFixedSize;
using format::kMetadataMaxSize;
using format::kRecordLengthOffset;
using format::kSingleFurtherOffset;
using format::kSingleRecordOffset;
using format::kVersionTextOffset;
using format::kVersionTextSize;
using format::LoadLe32;
using format::RecordAccepted;
using format::RecordLengthOk;

}  // namespace nvkeep
