// Fuzzes the clrmamepro text format's parser: its first four bytes choose
// the pieces the rest is fed in. Fed whole or in those pieces, a DAT must
// give the same datafile or the same failure (a line and a reason), hold no
// token beyond the cap, and never crash.
#include "dat_parts.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

struct outcome {
    bool parsed = false;
    std::uint64_t line = 0;
    std::string what;
    dat::datafile dat;
};

// Pieces of 0 to 64 bytes, and now and then one of up to 64 KiB.
std::size_t next_piece(std::uint32_t& state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return (state & 0xF00) == 0 ? state % (64 << 10) : state % 65;
}

outcome parse(std::span<const std::uint8_t> text, std::uint32_t seed, bool in_pieces)
{
    dat::dat_builder builder;
    dat::clrmamepro_parser parser;
    dat::start_clrmamepro(parser, builder);
    outcome out;
    std::uint32_t state = seed | 1;
    bool parsed = true;
    for (std::size_t at = 0; parsed && at < text.size();) {
        const std::size_t length =
            in_pieces ? std::min(next_piece(state), text.size() - at) : text.size();
        parsed = dat::feed_clrmamepro(parser, text.subspan(at, length), out.line, out.what);
        require(parser.token.size() <= dat::max_token_bytes);
        at += length;
    }
    out.parsed = parsed && dat::end_clrmamepro(parser, out.line, out.what);
    out.dat = std::move(builder.result);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    const std::uint32_t seed = std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 |
                               std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 24;
    const std::span<const std::uint8_t> text(data + 4, size - 4);
    // Told on any bytes, of any length.
    static_cast<void>(dat::looks_like_clrmamepro(text));

    const outcome whole = parse(text, seed, false);
    const outcome pieces = parse(text, seed, true);
    require(whole.parsed == pieces.parsed);
    if (!whole.parsed) {
        require(!whole.what.empty());
        require(whole.line == pieces.line && whole.what == pieces.what);
        const auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
        require(whole.line <= lines + 1);
        return 0;
    }
    require(dat::same_entries(whole.dat, pieces.dat));
    for (const dat::rom& entry : whole.dat.roms) {
        require(entry.game < whole.dat.games.size());
        require((entry.given & ~engine::all_image_digests) == 0);
    }
    return 0;
}
