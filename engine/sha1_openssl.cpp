#include "engine/sha1.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <memory>

namespace engine {

namespace {

struct md_deleter {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// Fetching the digest and making a context cost more than hashing a small
// block, so the digest is fetched once and each thread makes one context
// and reuses it for all its blocks; a context must never be shared between
// threads. The context is a plain pointer, freed by end_sha1_thread: a
// thread_local with a destructor would need memory to register it, and
// glibc aborts the process when that fails.
std::unique_ptr<EVP_MD, md_deleter> sha1_md;
thread_local EVP_MD_CTX* thread_context = nullptr;

}  // namespace

bool prepare_sha1()
{
    if (!sha1_md)
        sha1_md.reset(EVP_MD_fetch(nullptr, "SHA1", nullptr));
    return sha1_md != nullptr;
}

bool compute_sha1(const std::uint8_t* data, std::size_t length, block_digest& entry_hash)
{
    if (!sha1_md)
        return false;
    if (thread_context == nullptr)
        thread_context = EVP_MD_CTX_new();
    if (thread_context == nullptr)
        return false;
    unsigned int digest_length = 0;
    return EVP_DigestInit_ex2(thread_context, sha1_md.get(), nullptr) == 1 &&
           EVP_DigestUpdate(thread_context, data, length) == 1 &&
           EVP_DigestFinal_ex(thread_context, entry_hash.data(), &digest_length) == 1 &&
           digest_length == entry_hash.size();
}

void end_sha1_thread()
{
    EVP_MD_CTX_free(thread_context);
    thread_context = nullptr;
}

std::string describe_sha1_library()
{
    return std::string("OpenSSL libcrypto, built against " OPENSSL_VERSION_TEXT ", running ") +
           OpenSSL_version(OPENSSL_VERSION) + ", through EVP";
}

}  // namespace engine
