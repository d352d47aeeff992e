#include "sha1.h"

#include <openssl/evp.h>

#include <memory>

namespace {

struct md_deleter {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct md_context_deleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Fetching the digest and making a context cost more than hashing a small
// block, so both are made once per thread and reused for each of its blocks.
// A context must never be shared between threads.
struct sha1_state {
    std::unique_ptr<EVP_MD, md_deleter> md{EVP_MD_fetch(nullptr, "SHA1", nullptr)};
    std::unique_ptr<EVP_MD_CTX, md_context_deleter> context{EVP_MD_CTX_new()};
};

}  // namespace

bool prepare_sha1()
{
    return true;
}

bool compute_sha1(const std::uint8_t* data, std::size_t length, block_digest& entry_hash)
{
    thread_local const sha1_state state;
    if (!state.md || !state.context)
        return false;
    unsigned int digest_length = 0;
    return EVP_DigestInit_ex2(state.context.get(), state.md.get(), nullptr) == 1 &&
           EVP_DigestUpdate(state.context.get(), data, length) == 1 &&
           EVP_DigestFinal_ex(state.context.get(), entry_hash.data(), &digest_length) == 1 &&
           digest_length == entry_hash.size();
}
