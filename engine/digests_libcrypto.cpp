// The whole image's MD5, SHA-1 and SHA-256 on POSIX systems, whichever
// library hashes the blocks: OpenSSL's libcrypto through EVP, which takes
// the CPU's SHA extensions where it has them (mbed TLS has no path to them).
#include "engine/image_digests.h"
#include "running_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

namespace engine {

namespace {

// Fetched once, on the first digest's start (a static's initialization is
// safe from any thread), and kept until the process ends: a context set up
// with EVP_md5() and the like would fetch its algorithm again for each
// image. One that can't be fetched (MD5 where only a FIPS provider is
// loaded, say) fails only the digests of its kind.
const EVP_MD* library_algorithm(unsigned kind)
{
    static const library_algorithms<const EVP_MD*> fetched{
        EVP_MD_fetch(nullptr, "MD5", nullptr),
        EVP_MD_fetch(nullptr, "SHA1", nullptr),
        EVP_MD_fetch(nullptr, "SHA256", nullptr),
    };
    return algorithm_of_kind(fetched, kind);
}

}  // namespace

void* start_library_hash(unsigned kind)
{
    const EVP_MD* md = library_algorithm(kind);
    if (md == nullptr)
        return nullptr;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context != nullptr && EVP_DigestInit_ex2(context, md, nullptr) != 1) {
        EVP_MD_CTX_free(context);
        context = nullptr;
    }
    return context;
}

bool add_to_library_hash(void* state, const std::uint8_t* data, std::size_t length)
{
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state), data, length) == 1;
}

// Writes the size of the context's algorithm, the kind's.
bool finish_library_hash(void* state, std::uint8_t* digest)
{
    auto* context = static_cast<EVP_MD_CTX*>(state);
    unsigned int length = 0;
    const bool finished = EVP_DigestFinal_ex(context, digest, &length) == 1;
    EVP_MD_CTX_free(context);
    return finished;
}

void free_library_hash(void* state)
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state));
}

std::string describe_library_hashes()
{
    return std::string("OpenSSL libcrypto, built against " OPENSSL_VERSION_TEXT ", running ") +
           OpenSSL_version(OPENSSL_VERSION) + ", through EVP";
}

}  // namespace engine
