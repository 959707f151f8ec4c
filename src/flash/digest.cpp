// SHA-256 of an image's data, compared with the digest of its metadata record.
#include "digest.h"

#include <openssl/evp.h>

#include <memory>

#include "image_metadata.h"

namespace nvkeep {
namespace {

struct DigestContextFree {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

// False when OpenSSL could not compute the digest.
bool Sha256(const uint8_t *data, uint32_t length, uint8_t (&digest)[kDigestSize]) {
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    unsigned int digestLength = 0;
    return context != nullptr && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1 &&
           EVP_DigestUpdate(context.get(), data, length) == 1 &&
           EVP_DigestFinal_ex(context.get(), digest, &digestLength) == 1 && digestLength == kDigestSize;
}

}  // namespace

int VerifyDigest(const uint8_t *record, const uint8_t *data) {
    uint8_t digest[kDigestSize] = {};
    if (!Sha256(data, LoadWord(record + kDataLengthOffset), digest)) return -1;

    // Every byte is compared, also after a difference has been found.
    unsigned difference = 0;
    for (uint32_t i = 0; i < kDigestSize; ++i) difference |= digest[i] ^ record[kDigestOffset + i];
    return difference == 0 ? 0 : -1;
}

}  // namespace nvkeep
