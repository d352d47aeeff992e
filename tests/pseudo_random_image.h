// A test image of 5 MiB and 333 bytes and its whole digests, for the tests
// of the running hashes and of the digest tap: more than one of the tap's
// 4 MiB chunks, and not a whole number of them.
#pragma once

#include "engine/image_digests.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace engine {

inline std::string to_hex(const std::uint8_t* bytes, std::size_t length)
{
    std::string text;
    for (std::size_t index = 0; index < length; ++index) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[index]);
        text += pair;
    }
    return text;
}

// Each byte the top byte of a 32-bit LCG's next state, from 1:
// x = (x * 1103515245 + 12345) mod 2^32.
inline std::vector<std::uint8_t> pseudo_random_bytes()
{
    std::vector<std::uint8_t> bytes(5 * 1024 * 1024 + 333);
    std::uint32_t state = 1;
    for (auto& byte : bytes) {
        state = state * 1103515245U + 12345U;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

// Their digests, by the place of each kind, from Python's zlib and hashlib,
// the lines joined into one:
//   python3 -c 'import hashlib, zlib, itertools as t; d = bytes(x >> 24 for x in t.islice(
//   t.accumulate(t.repeat(0), lambda x, _: (x * 1103515245 + 12345) % 2**32, initial=1),
//   1, 5243214)); print("%08x" % zlib.crc32(d), *(hashlib.new(n, d).hexdigest()
//   for n in ("md5", "sha1", "sha256")))'
inline constexpr std::array<const char*, image_digest_count> pseudo_random_digests = {
    "27eda8aa",
    "142192fab53875093fe62288822d87b5",
    "36e9c8c336b1d2b2e42479b03fa61e4cce914a8e",
    "6a8f25ec064938b9b4214dc12ae11e203436f1f1c7f6205bbdb5ba33ca200057",
};

}  // namespace engine
