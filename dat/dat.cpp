// What does not depend on a DAT's format: the model's accessors, the
// matching, and the wording of a failure.
#include "dat_parts.h"

#include <algorithm>
#include <cstring>

namespace dat {

// Turns a parsed DAT's compact records back into names and digests, and finds the entries an image
// matches. A rom holds one offset, where the digests it gives lie back to back in the order of
// image_digest_kinds with its name right after them, so rom_name and expected_digests both rest on
// that layout. digests_needed tells a caller what to compute for match_image, and both visit the
// same candidates through for_entries_of_size. Names and matches point into the datafiles, which
// must outlive them.
std::string_view status_name(rom_status status)
{
    switch (status) {
    case rom_status::none:
        return "";
    case rom_status::good:
        return "good";
    case rom_status::baddump:
        return "baddump";
    case rom_status::nodump:
        return "nodump";
    case rom_status::verified:
        return "verified";
    }
    return "";
}

namespace {

// Looks up only the page of the first byte, so the caller may read on from it only because a run
// stays within one page. Offset 1048586 is page 1, byte 10.
const std::uint8_t* bytes_at(const paged_bytes& arena, std::uint32_t at)
{
    constexpr std::size_t page = paged_bytes::page_bytes;
    return arena.pages[at / page].data() + at % page;
}

}  // namespace

std::string_view text_of(const datafile& file, text_ref text)
{
    // An empty text may have no page behind it, so its offset must not be looked up.
    if (text.length == 0)
        return {};
    return {reinterpret_cast<const char*>(bytes_at(file.bytes, text.at)),  // NOLINT: bytes as chars
            text.length};
}

namespace {

// Gives the distance from an entry's first digest to its name: with a CRC-32 and a SHA-1 given, 4
// + 20 = 24 bytes.
std::size_t digests_length(unsigned given)
{
    std::size_t length = 0;
    for (const engine::image_digest_kind& kind : engine::image_digest_kinds)
        length += (given & kind.bit) != 0 ? kind.size : 0;
    return length;
}

}  // namespace

std::string_view rom_name(const datafile& file, const rom& entry)
{
    const std::uint8_t* at = bytes_at(file.bytes, entry.bytes_at) + digests_length(entry.given);
    return {reinterpret_cast<const char*>(at), entry.name_length};  // NOLINT: bytes as chars
}

std::string_view game_name(const datafile& file, const game& entry)
{
    return text_of(file, entry.name);
}

digests expected_digests(const datafile& file, const rom& entry)
{
    digests out;
    out.given = entry.given;
    std::size_t used = 0;
    for (std::size_t k = 0; k < engine::image_digest_count; ++k) {
        const engine::image_digest_kind& kind = engine::image_digest_kinds[k];
        if ((entry.given & kind.bit) == 0)
            continue;
        std::memcpy(out.values[k].data(), bytes_at(file.bytes, entry.bytes_at) + used, kind.size);
        // Moves on only past digests that are stored, while k still picks the slot by kind.
        used += kind.size;
    }
    return out;
}

bool same_entries(const datafile& one, const datafile& other)
{
    // Equal counts let the loops below index both files with one k.
    if (one.name != other.name || one.games.size() != other.games.size() ||
        one.roms.size() != other.roms.size())
        return false;
    for (std::size_t k = 0; k < one.games.size(); ++k) {
        const game& a = one.games[k];
        const game& b = other.games[k];
        if (a.first_rom != b.first_rom || a.rom_count != b.rom_count ||
            game_name(one, a) != game_name(other, b))
            return false;
    }
    for (std::size_t k = 0; k < one.roms.size(); ++k) {
        const rom& a = one.roms[k];
        const rom& b = other.roms[k];
        if (a.size != b.size || a.size_given != b.size_given || a.status != b.status ||
            a.given != b.given || rom_name(one, a) != rom_name(other, b))
            return false;
        const digests da = expected_digests(one, a);
        const digests db = expected_digests(other, b);
        // The given bits are equal by now and slots not given are zero on both sides, so whole
        // arrays can be compared.
        if (da.values != db.values)
            return false;
    }
    return true;
}

std::string describe_failure(const read_failure& failure)
{
    std::string text = failure.path;
    if (!failure.member.empty())
        text += " (" + failure.member + " in the zip)";
    if (failure.line != 0)
        text += ": line " + std::to_string(failure.line);
    text += ": ";
    text += failure.what;
    return text;
}

namespace {

// The entries whose size is size, as a range of by_size.
std::span<const std::uint32_t> entries_of_size(const datafile& dat, std::uint64_t size)
{
    // Both searches need by_size ordered by size. Their comparisons take entry and size in
    // opposite orders, as lower_bound and upper_bound pass them.
    const auto first = std::lower_bound(
        dat.by_size.begin(), dat.by_size.end(), size,
        [&](std::uint32_t entry, std::uint64_t wanted) { return dat.roms[entry].size < wanted; });
    const auto last = std::upper_bound(
        first, dat.by_size.end(), size,
        [&](std::uint64_t wanted, std::uint32_t entry) { return wanted < dat.roms[entry].size; });
    return {first, last};
}

// Calls each(entry) for every entry whose size agrees with size, in the
// DAT's order: those of that size and those that give none, merged.
template <typename F> void for_entries_of_size(const datafile& dat, std::uint64_t size, F each)
{
    const std::span<const std::uint32_t> sized = entries_of_size(dat, size);
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < sized.size() || b < dat.sizeless.size()) {
        // Both lists ascend by index here, so taking the smaller one restores the DAT's order:
        // sized 2, 7 and sizeless 4 give 2, 4, 7. The end of sizeless is tested first, so that
        // sizeless[b] is never read past it.
        const bool take_sized =
            b == dat.sizeless.size() || (a < sized.size() && sized[a] < dat.sizeless[b]);
        each(dat.roms[take_sized ? sized[a++] : dat.sizeless[b++]]);
    }
}

// An entry without digests must be kept out: agrees would find nothing to compare and accept every
// image.
bool can_match(const rom& entry)
{
    return entry.given != 0 && entry.status != rom_status::nodump;
}

bool agrees(const datafile& dat, const rom& entry, const digests& image)
{
    // Each digest the entry gives must be in the image: given bits 101 against an image's 001
    // leave 001, which is not 101, so there is no match.
    if (!can_match(entry) || (entry.given & image.given) != entry.given)
        return false;
    const digests expected = expected_digests(dat, entry);
    for (std::size_t k = 0; k < engine::image_digest_count; ++k) {
        const engine::image_digest_kind& kind = engine::image_digest_kinds[k];
        // Compares just the kind's own length, as a slot is as long as the longest digest.
        if ((entry.given & kind.bit) != 0 &&
            !std::equal(expected.values[k].begin(), expected.values[k].begin() + kind.size,
                        image.values[k].begin()))
            return false;
    }
    return true;
}

}  // namespace

unsigned digests_needed(std::span<const datafile> dats, std::uint64_t size)
{
    unsigned needed = 0;
    for (const datafile& dat : dats) {
        for_entries_of_size(dat, size, [&](const rom& entry) {
            if (can_match(entry))
                needed |= entry.given;
        });
    }
    return needed;
}

// Goes through all the roms, with no size to narrow them, so the result covers what digests_needed
// gives for any one size.
unsigned digests_needed_by_any_size(std::span<const datafile> dats)
{
    unsigned needed = 0;
    for (const datafile& dat : dats) {
        for (const rom& entry : dat.roms) {
            if (can_match(entry))
                needed |= entry.given;
        }
    }
    return needed;
}

verdict match_image(std::span<const datafile> dats, std::uint64_t size, const digests& image)
{
    verdict result;
    bool all_bad = true;
    for (const datafile& dat : dats) {
        for_entries_of_size(dat, size, [&](const rom& entry) {
            // Counted before the digests are compared, nodump entries included: where only a
            // nodump entry has the image's size, the verdict is no_digests_agree, not
            // no_entry_of_size.
            ++(entry.size_given ? result.entries_of_size : result.entries_without_size);
            if (agrees(dat, entry, image)) {
                result.matches.push_back({&dat, &entry});
                // One match of another status clears this for good. It starts true, so it means
                // something only once there is a match.
                all_bad = all_bad && entry.status == rom_status::baddump;
            }
        });
    }
    if (!result.matches.empty()) {
        result.kind = all_bad ? verdict_kind::matched_bad_dump : verdict_kind::matched;
    } else if (result.entries_of_size + result.entries_without_size != 0) {
        result.kind = verdict_kind::no_digests_agree;
    } else {
        result.kind = verdict_kind::no_entry_of_size;
    }
    return result;
}

std::string_view game_name(const match& found)
{
    // The game index holds only within the entry's own datafile, which is why a match carries both
    // pointers.
    return game_name(*found.dat, found.dat->games[found.entry->game]);
}

std::string_view rom_name(const match& found)
{
    return rom_name(*found.dat, *found.entry);
}

}  // namespace dat
