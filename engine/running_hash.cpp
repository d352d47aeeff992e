/*
 * Keeps a digest going over pieces of data: a CRC-32 lives as a plain number in the running_hash,
 * any other kind in a library context behind state. Start comes first, then the pieces in order,
 * then finish or abandon, either of which takes the context out of the running_hash.
 */
#include "running_hash.h"

#include "engine/image_digests.h"

#include <utility>

namespace engine {

bool start_running_hash(running_hash& hash, unsigned kind)
{
    hash.kind = kind;
    hash.crc = 0;
    // A CRC-32 has no context, so only for the other kinds does null mean a failed start.
    hash.state = kind == image_crc32 ? nullptr : start_library_hash(kind);
    return kind == image_crc32 || hash.state != nullptr;
}

bool add_to_running_hash(running_hash& hash, const std::uint8_t* data, std::size_t length)
{
    if (hash.kind == image_crc32) {
        hash.crc = add_to_crc32(hash.crc, data, length);
        return true;
    }
    return hash.state != nullptr && add_to_library_hash(hash.state, data, length);
}

bool finish_running_hash(running_hash& hash, std::uint8_t* digest)
{
    // A crc of 0x12345678 is shifted by 24, 16, 8 and 0: bytes 12 34 56 78.
    if (hash.kind == image_crc32) {
        // Most significant byte first, as its hex is written, on any byte order.
        for (std::size_t place = 0; place < sizeof hash.crc; ++place)
            digest[place] = static_cast<std::uint8_t>(hash.crc >> (24 - 8 * place));
        return true;
    }
    // The state is gone once finished, whether or not the library succeeded.
    void* state = std::exchange(hash.state, nullptr);
    return state != nullptr && finish_library_hash(state, digest);
}

std::string describe_image_digest_libraries()
{
    return "MD5, SHA-1 and SHA-256 from " + describe_library_hashes() + "; CRC-32 from " +
           describe_crc32_library();
}

void abandon_running_hash(running_hash& hash)
{
    void* state = std::exchange(hash.state, nullptr);
    if (state != nullptr)
        free_library_hash(state);
}

}  // namespace engine
