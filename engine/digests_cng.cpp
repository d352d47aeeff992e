// The whole image's MD5, SHA-1 and SHA-256 on Windows, whichever library
// hashes the blocks: Windows' own CNG, so that the programs need no DLL but
// the system's.
#include "engine/image_digests.h"
#include "running_hash.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <new>

namespace engine {

namespace {

BCRYPT_ALG_HANDLE open_algorithm(LPCWSTR name)
{
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    return BCryptOpenAlgorithmProvider(&algorithm, name, nullptr, 0) == 0 ? algorithm : nullptr;
}

// Opened once, on the first digest's start (a static's initialization is
// safe from any thread), and kept until the process ends: CNG lets every
// thread hash with one handle. One that can't be opened fails only the
// digests of its kind.
BCRYPT_ALG_HANDLE library_algorithm(unsigned kind)
{
    static const library_algorithms<BCRYPT_ALG_HANDLE> opened{
        open_algorithm(BCRYPT_MD5_ALGORITHM),
        open_algorithm(BCRYPT_SHA1_ALGORITHM),
        open_algorithm(BCRYPT_SHA256_ALGORITHM),
    };
    return algorithm_of_kind(opened, kind);
}

// BCryptFinishHash takes exactly the digest's size.
struct library_hash {
    BCRYPT_HASH_HANDLE handle;
    ULONG size;
};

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

std::string describe_library_hashes()
{
    return "Windows CNG (bcrypt.dll), the system's own";
}

}  // namespace engine
