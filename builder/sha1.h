// The one SHA-1 entry point of the tool; the backend (mbed TLS by default,
// OpenSSL's libcrypto as a build option) is chosen at configure time.
#pragma once

#include "records.h"

#include <cstddef>
#include <cstdint>

// Fills entry_hash with the SHA-1 digest of data[0, length). Returns false
// only when the library reports a failure.
bool compute_sha1(const std::uint8_t* data, std::size_t length, block_digest& entry_hash);
