#include "engine/sha1.h"

#include "engine/image_digests.h"
#include "running_hash.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <new>

namespace engine {

namespace {

// One algorithm handle for the whole run: CNG lets every thread hash with it.
// SHA-1's serves the running hashes of SHA-1 too.
BCRYPT_ALG_HANDLE sha1_algorithm = nullptr;
BCRYPT_ALG_HANDLE md5_algorithm = nullptr;
BCRYPT_ALG_HANDLE sha256_algorithm = nullptr;

void open_algorithm(BCRYPT_ALG_HANDLE& algorithm, LPCWSTR name)
{
    if (algorithm == nullptr && BCryptOpenAlgorithmProvider(&algorithm, name, nullptr, 0) != 0)
        algorithm = nullptr;
}

}  // namespace

// The running hashes' algorithms are opened here too, before any thread
// starts; one that can't be opened fails only the running hashes of its kind.
bool prepare_sha1()
{
    open_algorithm(sha1_algorithm, BCRYPT_SHA1_ALGORITHM);
    open_algorithm(md5_algorithm, BCRYPT_MD5_ALGORITHM);
    open_algorithm(sha256_algorithm, BCRYPT_SHA256_ALGORITHM);
    return sha1_algorithm != nullptr;
}

bool compute_sha1(const std::uint8_t* data, std::size_t length, block_digest& entry_hash)
{
    // BCryptHash takes its input as non-const but does not write it.
    return sha1_algorithm != nullptr &&
           BCryptHash(sha1_algorithm, nullptr, 0, const_cast<PUCHAR>(data),
                      static_cast<ULONG>(length), entry_hash.data(),
                      static_cast<ULONG>(entry_hash.size())) == 0;
}

namespace {

// BCryptFinishHash takes exactly the digest's size.
struct library_hash {
    BCRYPT_HASH_HANDLE handle;
    ULONG size;
};

BCRYPT_ALG_HANDLE library_algorithm(unsigned kind)
{
    switch (kind) {
    case image_md5:
        return md5_algorithm;
    case image_sha1:
        return sha1_algorithm;
    case image_sha256:
        return sha256_algorithm;
    default:
        return nullptr;
    }
}

}  // namespace

void* start_library_hash(unsigned kind)
{
    BCRYPT_ALG_HANDLE algorithm = library_algorithm(kind);
    if (algorithm == nullptr)
        return nullptr;
    auto* hash = new (std::nothrow) library_hash{
        nullptr, static_cast<ULONG>(image_digest_kinds[image_digest_index(kind)].size)};
    // No object buffer: CNG allocates the hash's own.
    if (hash != nullptr &&
        BCryptCreateHash(algorithm, &hash->handle, nullptr, 0, nullptr, 0, 0) != 0) {
        delete hash;
        hash = nullptr;
    }
    return hash;
}

bool add_to_library_hash(void* state, const std::uint8_t* data, std::size_t length)
{
    auto* hash = static_cast<library_hash*>(state);
    // A ULONG length, narrower than size_t: a longer run goes in pieces. The
    // input is taken as non-const but not written.
    while (length > 0) {
        const auto piece =
            static_cast<ULONG>(std::min<std::size_t>(length, std::numeric_limits<ULONG>::max()));
        if (BCryptHashData(hash->handle, const_cast<PUCHAR>(data), piece, 0) != 0)
            return false;
        data += piece;
        length -= piece;
    }
    return true;
}

bool finish_library_hash(void* state, std::uint8_t* digest)
{
    auto* hash = static_cast<library_hash*>(state);
    const bool finished = BCryptFinishHash(hash->handle, digest, hash->size, 0) == 0;
    free_library_hash(hash);
    return finished;
}

void free_library_hash(void* state)
{
    auto* hash = static_cast<library_hash*>(state);
    if (hash == nullptr)
        return;
    BCryptDestroyHash(hash->handle);
    delete hash;
}

// Nothing is kept per thread.
void end_sha1_thread() {}

std::string describe_sha1_library()
{
    return "Windows CNG (bcrypt.dll), the system's own";
}

}  // namespace engine
