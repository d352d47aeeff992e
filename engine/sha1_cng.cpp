#include "engine/sha1.h"

#include <windows.h>

#include <bcrypt.h>

namespace engine {

namespace {

// One algorithm handle for the whole run: CNG lets every thread hash with it.
BCRYPT_ALG_HANDLE sha1_algorithm = nullptr;

}  // namespace

bool prepare_sha1()
{
    if (sha1_algorithm == nullptr &&
        BCryptOpenAlgorithmProvider(&sha1_algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, 0) != 0)
        sha1_algorithm = nullptr;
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

// Nothing is kept per thread.
void end_sha1_thread() {}

std::string describe_sha1_library()
{
    return "Windows CNG (bcrypt.dll), the system's own";
}

}  // namespace engine
