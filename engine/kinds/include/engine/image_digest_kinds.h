// The whole image's digests as a table: each one's bit, names and size. Its
// own header-only target, so that the DAT reader, which reads them from a
// DAT, shares this one vocabulary without linking the engine.
#pragma once

#include <array>
#include <cstddef>

namespace engine {

// The digests, as bits of a set.
enum image_digest_bit : unsigned {
    image_crc32 = 1U << 0,
    image_md5 = 1U << 1,
    image_sha1 = 1U << 2,
    image_sha256 = 1U << 3,
};
inline constexpr unsigned all_image_digests = image_crc32 | image_md5 | image_sha1 | image_sha256;
inline constexpr std::size_t image_digest_count = 4;
inline constexpr std::size_t longest_image_digest = 32;

struct image_digest_kind {
    unsigned bit;
    const char* name;  // as a command line, JSON and a DAT name it: "crc32"
    const char* tag;   // as a BSD tagged line names it: "CRC32"
    std::size_t size;  // bytes
};

// In the order their lines are printed.
inline constexpr std::array<image_digest_kind, image_digest_count> image_digest_kinds = {{
    {image_crc32, "crc32", "CRC32", 4},
    {image_md5, "md5", "MD5", 16},
    {image_sha1, "sha1", "SHA1", 20},
    {image_sha256, "sha256", "SHA256", 32},
}};

// The place of a digest's bit in image_digest_kinds; a bit of no kind gives
// image_digest_count, one past the last place.
constexpr std::size_t image_digest_index(unsigned bit)
{
    std::size_t index = 0;
    while (index < image_digest_kinds.size() && image_digest_kinds[index].bit != bit)
        ++index;
    return index;
}

}  // namespace engine
