// The one SHA-1 entry point of the tool; the backend is chosen at configure
// time: mbed TLS (the default), OpenSSL's libcrypto, or Windows' CNG (the
// default there). Each may be called from several threads at once.
#pragma once

#include "engine/records.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace engine {

// Readies the library: called once, before any digest and before any thread
// starts. Gives false when the library can't be used.
bool prepare_sha1();

// Fills entry_hash with the SHA-1 digest of data[0, length). Returns false
// only when the library reports a failure.
bool compute_sha1(const std::uint8_t* data, std::size_t length, block_digest& entry_hash);

// Which library computes SHA-1 and how: the version built against and, where
// the library can say, the version running ("mbed TLS, built against
// 2.28.3, running 2.28.3, one-shot calls").
std::string describe_sha1_library();

// Frees what compute_sha1 keeps for the calling thread; a later call makes
// it anew. Each thread that hashed calls it before it ends.
void end_sha1_thread();

}  // namespace engine
