#include "running_hash.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace engine {

std::uint32_t add_to_crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t length)
{
    // crc32 takes a uInt length, narrower than size_t on 64-bit systems, so
    // a longer run goes in pieces. No call for no bytes: given a null
    // pointer, crc32 returns its initial value instead of crc.
    uLong value = crc;
    while (length > 0) {
        const auto piece =
            static_cast<uInt>(std::min<std::size_t>(length, std::numeric_limits<uInt>::max()));
        value = crc32(value, data, piece);
        data += piece;
        length -= piece;
    }
    return static_cast<std::uint32_t>(value);
}

std::string describe_crc32_library()
{
    return std::string("zlib, built against " ZLIB_VERSION ", running ") + zlibVersion();
}

}  // namespace engine
