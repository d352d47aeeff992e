#include "sha1.h"

#include <mbedtls/sha1.h>
#include <mbedtls/version.h>

// 2.x names the checked one-shot call mbedtls_sha1_ret (its mbedtls_sha1 is
// deprecated and returns nothing); 3.x renamed it to mbedtls_sha1.
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
#define QUORVEL_MBEDTLS_SHA1 mbedtls_sha1
#else
#define QUORVEL_MBEDTLS_SHA1 mbedtls_sha1_ret
#endif

bool compute_sha1(const std::uint8_t* data, std::size_t length, block_digest& entry_hash)
{
    return QUORVEL_MBEDTLS_SHA1(data, length, entry_hash.data()) == 0;
}
