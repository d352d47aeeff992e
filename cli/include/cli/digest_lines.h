// The whole image's digests as both programs print them: a line for each, in
// the BSD tagged form that md5sum -c, sha1sum -c and sha256sum -c read
// ("SHA1 (iso.dat) = ..."), or a line that says why it is unknown.
#pragma once

#include "engine/image_digests.h"

#include <string>
#include <string_view>
#include <vector>

namespace cli {

// A digest's value as lowercase hex; kind is its place in
// engine::image_digest_kinds.
std::string digest_hex(const engine::image_digests& digests, std::size_t kind);

// Why the digests of the image (named as it is to be written) are unknown,
// as a clause: "a read from byte N failed: REASON", "NAME changed while it
// was read"; empty where they are known.
std::string digests_unknown_reason(const engine::image_digests& digests, std::string_view image);

// The lines of the digests in shown (an image_digest_bit set), in the order
// of image_digest_kinds, for the image named as given (standard input: -).
std::vector<std::string> digest_lines(const engine::image_digests& digests, unsigned shown,
                                      const char* image);

}  // namespace cli
