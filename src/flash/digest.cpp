// SPDX-License-Identifier: MIT
// SHA-256 of an image's data, compared with the digest of its metadata record.
//
// Most processes that load the library never verify an image, so libcrypto
// is not linked: it is opened on the first digest, by the soname of the
// OpenSSL the library was built against, and its few EVP functions are
// resolved once. The prototypes come from OpenSSL's own header.
#include "digest.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/macros.h>
#include <openssl/opensslv.h>

#include <memory>

#include "format.h"
#include "log.h"
#include "nvkeep.h"

namespace nvkeep {
namespace {

constexpr const char *kCryptoSoname = "libcrypto.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION);

struct Crypto {
    decltype(&EVP_MD_CTX_new) contextNew;
    decltype(&EVP_MD_CTX_free) contextFree;
    decltype(&EVP_sha256) sha256;
    decltype(&EVP_DigestInit_ex) digestInit;
    decltype(&EVP_DigestUpdate) digestUpdate;
    decltype(&EVP_DigestFinal_ex) digestFinal;
};

// Set once libcrypto is open and every function is found; like the rest of
// the flash layer's state it is per process and never torn down.
Crypto g_crypto;
bool g_cryptoLoaded = false;

template <typename Function>
bool Resolve(void *library, const char *name, Function *function) {
    *function = reinterpret_cast<Function>(dlsym(library, name));
    return *function != nullptr;
}

// Opens libcrypto on first use. A failure is reported and tried again on
// the next digest, so that a library installed later is picked up.
const Crypto *LoadCrypto() {
    if (g_cryptoLoaded) return &g_crypto;
    void *library = dlopen(kCryptoSoname, RTLD_NOW | RTLD_NODELETE);
    if (library == nullptr) {
        NVLOG_PLAIN("Cannot load %s for the image digest: %s\n", kCryptoSoname, dlerror());
        return nullptr;
    }
    Crypto crypto;
    if (!Resolve(library, "EVP_MD_CTX_new", &crypto.contextNew) ||
        !Resolve(library, "EVP_MD_CTX_free", &crypto.contextFree) ||
        !Resolve(library, "EVP_sha256", &crypto.sha256) ||
        !Resolve(library, "EVP_DigestInit_ex", &crypto.digestInit) ||
        !Resolve(library, "EVP_DigestUpdate", &crypto.digestUpdate) ||
        !Resolve(library, "EVP_DigestFinal_ex", &crypto.digestFinal)) {
        NVLOG_PLAIN("Cannot load %s for the image digest: %s\n", kCryptoSoname, dlerror());
        dlclose(library);
        return nullptr;
    }
    g_crypto = crypto;
    g_cryptoLoaded = true;
    return &g_crypto;
}

// False when OpenSSL could not compute the digest.
bool Sha256(const Crypto &crypto, const uint8_t *data, uint32_t length, uint8_t (&digest)[format::kDigestSize]) {
    const auto contextFree = crypto.contextFree;
    const auto freeContext = [contextFree](EVP_MD_CTX *context) { contextFree(context); };
    std::unique_ptr<EVP_MD_CTX, decltype(freeContext)> context(crypto.contextNew(), freeContext);
    unsigned int digestLength = 0;
    return context != nullptr && crypto.digestInit(context.get(), crypto.sha256(), nullptr) == 1 &&
           crypto.digestUpdate(context.get(), data, length) == 1 &&
           crypto.digestFinal(context.get(), digest, &digestLength) == 1 && digestLength == format::kDigestSize;
}

}  // namespace

int VerifyDigest(const uint8_t *record, const uint8_t *data) {
    const Crypto *crypto = LoadCrypto();
    if (crypto == nullptr) return NVKEEP_ERROR;
    uint8_t digest[format::kDigestSize] = {};
    if (!Sha256(*crypto, data, format::LoadLe32(record + format::kDataLengthOffset), digest)) return NVKEEP_ERROR;

    // Every byte is compared, also after a difference has been found.
    unsigned difference = 0;
    for (uint32_t i = 0; i < format::kDigestSize; ++i) difference |= digest[i] ^ record[format::kDigestOffset + i];
    return difference == 0 ? NVKEEP_OK : NVKEEP_ERROR;
}

}  // namespace nvkeep
