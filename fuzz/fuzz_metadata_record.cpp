// SPDX-License-Identifier: MIT
// The image metadata record as the flash holds it: the record rules must
// refuse any record whose data would lie beyond the bytes read, so that the
// digest check never reads past them. Input: one byte choosing the kind
// and where the data lies, then the bytes read (the record at their start).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "digest.h"
#include "format.h"
#include "fuzz_support.h"

using namespace nvkeep;
using nvfuzz::Require;

NVFUZZ_QUIET

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Every caller has read at least the record's fixed part.
    if (size < 1 + format::kMetadataFixedSize) return -1;
    const uint32_t kind = data[0] & 1 ? format::kImageKindPair : format::kImageKindSingle;
    const bool dataAfterRecord = (data[0] & 2) != 0;
    const uint32_t bytesRead = static_cast<uint32_t>(size - 1);
    // Exactly the bytes read, so that a read past them is found.
    uint8_t *bytes = static_cast<uint8_t *>(malloc(bytesRead));
    memcpy(bytes, data + 1, bytesRead);

    if (format::RecordAccepted(bytes, kind, dataAfterRecord, bytesRead)) {
        const uint32_t recordLength = format::LoadLe32(bytes + format::kRecordLengthOffset);
        Require(format::RecordLengthOk(recordLength), "an accepted record has a sound length");
        const uint8_t *imageData = dataAfterRecord ? bytes + recordLength : bytes;
        // The digest reads only the bytes read (AddressSanitizer watches).
        (void)VerifyDigest(bytes, imageData);
    }
    free(bytes);
    return 0;
}
