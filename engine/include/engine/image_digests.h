// Digests of a whole image (CRC-32, MD5, SHA-1, SHA-256), as disc databases
// list them, computed in the same pass that hashes its blocks: every byte of
// the image is read once, from its start to its end. A digest is given only
// where every byte was read; otherwise the result says why it is unknown.
#pragma once

#include "engine/image_digest_kinds.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace engine {

// Which libraries compute them, with the versions built against and running
// where the library tells ("MD5, SHA-1 and SHA-256 from OpenSSL libcrypto,
// built against OpenSSL 3.0.19 ..., running ..., through EVP; CRC-32 from
// zlib, built against 1.2.13, running 1.2.13"). The build's SHA-1 library,
// which hashes the blocks, has no say in it.
std::string describe_image_digest_libraries();

// Why a digest asked for is unknown.
enum class digests_lost : std::uint8_t {
    no,              // every byte was read: the digests are known
    read_failed,     // a read of the image failed at lost_at, with error_number
    not_read_whole,  // the run ended before the image's end was read
    library_failed,  // a hashing library reported an error
    out_of_memory,
    // A regular file whose size or time of last write at the run's end was
    // not the one at its start, or that ended before that size was read:
    // the bytes digested may not be the file's.
    changed,
};

struct image_digests {
    unsigned asked = 0;       // the image_digest_bit of each computed
    std::uint64_t bytes = 0;  // the image's length where known, else how far it was read
    digests_lost lost = digests_lost::no;
    std::uint64_t lost_at = 0;  // read_failed: the offset of the read that failed
    int error_number = 0;       // read_failed: the system's error
    unsigned threads = 0;       // they were computed on; 0: the calling thread
    // By the place of each kind in image_digest_kinds, its size's first
    // bytes; a CRC-32 most significant byte first, as its hex is written.
    std::array<std::array<std::uint8_t, longest_image_digest>, image_digest_count> values{};
};

inline bool digests_known(const image_digests& digests)
{
    return digests.asked != 0 && digests.lost == digests_lost::no;
}

}  // namespace engine
