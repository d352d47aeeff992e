// A digest of a long run of bytes fed in pieces, in order: the whole image's
// CRC-32 (crc32_zlib.cpp, or crc32_ntdll.cpp on Windows) and its MD5, SHA-1
// and SHA-256 (digests_libcrypto.cpp, or digests_cng.cpp on Windows), chosen
// by the system, not by the library that hashes the blocks. They need no
// preparing. One running hash belongs to one thread at a time.
#pragma once

#include "engine/image_digest_kinds.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace engine {

struct running_hash {
    unsigned kind = 0;      // one image_digest_bit
    std::uint32_t crc = 0;  // the CRC-32 so far
    void* state = nullptr;  // the library's context, for the others
};

// Starts a digest of kind (one image_digest_bit); false where the library
// can't (no memory for its context, say).
bool start_running_hash(running_hash& hash, unsigned kind);

// Adds the next length bytes; false where the library reports a failure.
bool add_to_running_hash(running_hash& hash, const std::uint8_t* data, std::size_t length);

// Writes the digest, image_digest_kinds' size of its kind in bytes, and
// frees the state; false where the library reports a failure.
bool finish_running_hash(running_hash& hash, std::uint8_t* digest);

// Frees the state of a digest that will not be finished.
void abandon_running_hash(running_hash& hash);

// What the digests' library (digests_*.cpp) gives for running_hash (its
// MD5, SHA-1 and SHA-256): a context of its own for kind, or null; add,
// finish (which frees it) and free. Any thread may start one at any time.
void* start_library_hash(unsigned kind);
bool add_to_library_hash(void* state, const std::uint8_t* data, std::size_t length);
bool finish_library_hash(void* state, std::uint8_t* digest);
void free_library_hash(void* state);

// The library's algorithm of each kind that it gives, as a digests_*.cpp
// opens them once and keeps them (a handle, a method table).
template <typename algorithm_type> struct library_algorithms {
    algorithm_type md5;
    algorithm_type sha1;
    algorithm_type sha256;
};

// The algorithm of kind (one image_digest_bit); null for a kind the library
// does not give.
template <typename algorithm_type>
algorithm_type algorithm_of_kind(const library_algorithms<algorithm_type>& algorithms,
                                 unsigned kind)
{
    switch (kind) {
    case image_md5:
        return algorithms.md5;
    case image_sha1:
        return algorithms.sha1;
    case image_sha256:
        return algorithms.sha256;
    default:
        return nullptr;
    }
}

// That library and its versions, as describe_sha1_library names its own.
std::string describe_library_hashes();

// The CRC-32 that zlib's crc32 gives (and disc databases list): crc of the
// bytes before, 0 at the start.
std::uint32_t add_to_crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t length);

// The library of add_to_crc32 and its versions.
std::string describe_crc32_library();

}  // namespace engine
