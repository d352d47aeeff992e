#include "engine/sha1.h"

#include "engine/image_digests.h"
#include "running_hash.h"

#include <algorithm>
#include <new>
#include <type_traits>

#if __has_include(<mbedtls/build_info.h>)
#include <mbedtls/build_info.h>  // 3.x and 4.x
#endif
#if __has_include(<mbedtls/version.h>)
#include <mbedtls/version.h>  // the running version's string
#endif

// 4.x offers SHA-1 only through PSA Crypto. 2.28 and 3.x keep the legacy
// one-shot call, which costs less per block; QUORVEL_MBEDTLS_PSA builds the
// PSA path against them too, so that it can be tested there. The running
// hashes take the same path: PSA, or the generic md API, whose names 2.28
// and 3.x share.
#if MBEDTLS_VERSION_NUMBER >= 0x04000000 || defined(QUORVEL_MBEDTLS_PSA)
#define QUORVEL_SHA1_THROUGH_PSA 1
#include <psa/crypto.h>
#else
#define QUORVEL_SHA1_THROUGH_PSA 0
#include <mbedtls/md.h>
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

namespace {

// psa_hash_finish is told the size of the caller's buffer, which is the
// kind's digest: 3.6 and 4.x copy back as much as they are told.
struct library_hash {
    psa_hash_operation_t operation;
    std::size_t size;
};

// 3.6 and 4.x copy each input to a buffer of their own before hashing it,
// so a long run goes in pieces of this size, not in one copy as long.
constexpr std::size_t psa_piece = std::size_t{64} * 1024;

psa_algorithm_t library_algorithm(unsigned kind)
{
    switch (kind) {
    case image_md5:
        return PSA_ALG_MD5;
    case image_sha1:
        return PSA_ALG_SHA_1;
    case image_sha256:
        return PSA_ALG_SHA_256;
    default:
        return PSA_ALG_NONE;
    }
}

}  // namespace

// After psa_crypto_init, which prepare_sha1 calls.
void* start_library_hash(unsigned kind)
{
    const psa_algorithm_t algorithm = library_algorithm(kind);
    if (algorithm == PSA_ALG_NONE)
        return nullptr;
    auto* hash = new (std::nothrow)
        library_hash{psa_hash_operation_init(), image_digest_kinds[image_digest_index(kind)].size};
    if (hash != nullptr && psa_hash_setup(&hash->operation, algorithm) != PSA_SUCCESS) {
        delete hash;
        hash = nullptr;
    }
    return hash;
}

bool add_to_library_hash(void* state, const std::uint8_t* data, std::size_t length)
{
    auto* hash = static_cast<library_hash*>(state);
    while (length > 0) {
        const std::size_t piece = std::min(length, psa_piece);
        if (psa_hash_update(&hash->operation, data, piece) != PSA_SUCCESS)
            return false;
        data += piece;
        length -= piece;
    }
    return true;
}

bool finish_library_hash(void* state, std::uint8_t* digest)
{
    auto* hash = static_cast<library_hash*>(state);
    std::size_t length = 0;
    const bool finished =
        psa_hash_finish(&hash->operation, digest, hash->size, &length) == PSA_SUCCESS &&
        length == hash->size;
    free_library_hash(hash);
    return finished;
}

void free_library_hash(void* state)
{
    auto* hash = static_cast<library_hash*>(state);
    if (hash == nullptr)
        return;
    psa_hash_abort(&hash->operation);
    delete hash;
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

namespace {

mbedtls_md_type_t library_algorithm(unsigned kind)
{
    switch (kind) {
    case image_md5:
        return MBEDTLS_MD_MD5;
    case image_sha1:
        return MBEDTLS_MD_SHA1;
    case image_sha256:
        return MBEDTLS_MD_SHA256;
    default:
        return MBEDTLS_MD_NONE;
    }
}

}  // namespace

void* start_library_hash(unsigned kind)
{
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(library_algorithm(kind));
    if (info == nullptr)
        return nullptr;
    auto* context = new (std::nothrow) mbedtls_md_context_t;
    if (context == nullptr)
        return nullptr;
    mbedtls_md_init(context);
    // 0: no HMAC. Setting up allocates the algorithm's own context.
    if (mbedtls_md_setup(context, info, 0) != 0 || mbedtls_md_starts(context) != 0) {
        free_library_hash(context);
        return nullptr;
    }
    return context;
}

bool add_to_library_hash(void* state, const std::uint8_t* data, std::size_t length)
{
    return mbedtls_md_update(static_cast<mbedtls_md_context_t*>(state), data, length) == 0;
}

// Writes the size of the context's algorithm, the kind's.
bool finish_library_hash(void* state, std::uint8_t* digest)
{
    const bool finished = mbedtls_md_finish(static_cast<mbedtls_md_context_t*>(state), digest) == 0;
    free_library_hash(state);
    return finished;
}

void free_library_hash(void* state)
{
    auto* context = static_cast<mbedtls_md_context_t*>(state);
    if (context == nullptr)
        return;
    mbedtls_md_free(context);
    delete context;
}

#endif

}  // namespace engine
