#include "engine/sha1.h"

#include <type_traits>

#if __has_include(<mbedtls/build_info.h>)
#include <mbedtls/build_info.h>  // 3.x and 4.x
#endif
#if __has_include(<mbedtls/version.h>)
#include <mbedtls/version.h>  // the running version's string
#endif

// 4.x offers SHA-1 only through PSA Crypto. 2.28 and 3.x keep the legacy
// one-shot call, which costs less per block; QUORVEL_MBEDTLS_PSA builds the
// PSA path against them too, so that it can be tested there.
#if MBEDTLS_VERSION_NUMBER >= 0x04000000 || defined(QUORVEL_MBEDTLS_PSA)
#define QUORVEL_SHA1_THROUGH_PSA 1
#include <psa/crypto.h>
#else
#define QUORVEL_SHA1_THROUGH_PSA 0
#include <mbedtls/sha1.h>
#endif

namespace engine {

// Neither path keeps anything per thread.
void end_sha1_thread() {}

namespace {

// 2.28 and 3.x fill the caller's buffer, 4.x returns its own string: the
// declaration the headers give decides. A template, so that only the
// branch that fits it is compiled.
template <typename get_string> std::string running_version(get_string& get)
{
    if constexpr (std::is_invocable_v<get_string&, char*>) {
        char text[18] = "";  // the size the library documents
        get(text);
        return text;
    } else {
        return get();
    }
}

}  // namespace

std::string describe_sha1_library()
{
    std::string text = "mbed TLS, built against " MBEDTLS_VERSION_STRING;
#if defined(MBEDTLS_VERSION_C)
    text += ", running " + running_version(mbedtls_version_get_string);
#endif
    return text + (QUORVEL_SHA1_THROUGH_PSA ? ", through PSA Crypto" : ", one-shot calls");
}

#if QUORVEL_SHA1_THROUGH_PSA

bool prepare_sha1()
{
    return psa_crypto_init() == PSA_SUCCESS;
}

bool compute_sha1(const std::uint8_t* data, std::size_t length, block_digest& entry_hash)
{
    std::size_t digest_length = 0;
    return psa_hash_compute(PSA_ALG_SHA_1, data, length, entry_hash.data(), entry_hash.size(),
                            &digest_length) == PSA_SUCCESS &&
           digest_length == entry_hash.size();
}

#else

bool prepare_sha1()
{
    return true;
}

// 2.x names the checked one-shot call mbedtls_sha1_ret (its mbedtls_sha1 is
// deprecated and returns nothing); 3.x renamed it to mbedtls_sha1. Neither
// keeps any state between calls.
bool compute_sha1(const std::uint8_t* data, std::size_t length, block_digest& entry_hash)
{
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    return mbedtls_sha1(data, length, entry_hash.data()) == 0;
#else
    return mbedtls_sha1_ret(data, length, entry_hash.data()) == 0;
#endif
}

#endif

}  // namespace engine
