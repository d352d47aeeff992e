#include "running_hash.h"

#include <windows.h>

#include <algorithm>
#include <limits>

// Windows' own CRC-32, in ntdll.dll since Windows XP: the one zlib gives,
// with the previous CRC as its initial value. No SDK header declares it,
// but ntdll's import library has it.
extern "C" DWORD NTAPI RtlComputeCrc32(DWORD initial, const BYTE* data, INT length);

namespace engine {

std::uint32_t add_to_crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t length)
{
    // Its length is an INT, so a longer run goes in pieces.
    while (length > 0) {
        const auto piece =
            static_cast<INT>(std::min<std::size_t>(length, std::numeric_limits<INT>::max()));
        crc = RtlComputeCrc32(crc, data, piece);
        data += piece;
        length -= static_cast<std::size_t>(piece);
    }
    return crc;
}

std::string describe_crc32_library()
{
    return "Windows' ntdll.dll, the system's own";
}

}  // namespace engine
