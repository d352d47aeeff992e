// quorvel-check --dat: the disc databases read before the image is opened,
// the whole image's digests they need, and the verdict on the image, as a
// line for a person or as JSON.
#pragma once

#include "dat/dat.h"
#include "engine/image_digests.h"

#include <cstdint>
#include <string>
#include <vector>

namespace checker {

// Reads each DAT named, in order; reports the first that can't be read
// (with the line where it broke) and gives false.
bool read_dats(const std::vector<const char*>& paths, std::vector<dat::datafile>& dats);

// The whole image's digests (an image_digest_bit set) the DATs need to judge
// an image of size bytes; size below 0 where it can't be told before the
// image is read (a pipe): then those any entry gives.
unsigned digests_for_dats(const std::vector<dat::datafile>& dats, std::int64_t size);

struct image_verdict {
    bool decided = false;  // false: the digests it needed are unknown
    std::uint64_t size = 0;
    std::size_t dats = 0;  // how many were given
    dat::verdict verdict;
};

// The verdict on an image of size bytes with these digests (those asked for
// or needed; they may be unknown).
image_verdict judge_image(const std::vector<dat::datafile>& dats, std::uint64_t size,
                          const engine::image_digests& digests);

inline bool image_matched(const image_verdict& verdict)
{
    return verdict.decided && verdict.verdict.kind == dat::verdict_kind::matched;
}

// The line after the summary, naming the image as given.
std::string verdict_line(const image_verdict& verdict, const std::string& image);

// The verdict as a JSON object.
std::string verdict_json(const image_verdict& verdict);

}  // namespace checker
