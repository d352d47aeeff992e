// Fuzzes the reading of DAT files, plain, zipped and gzipped, and the
// matching over what is read: bad input must fail with a line and a reason,
// never crash, and what is read must hold together.
#include "dat/dat.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

void check_model(const dat::datafile& file)
{
    require(file.by_size.size() + file.sizeless.size() == file.roms.size());
    std::uint32_t next_rom = 0;
    for (const dat::game& game : file.games) {
        require(game.first_rom == next_rom);
        require(!dat::game_name(file, game).empty());
        next_rom += game.rom_count;
    }
    require(next_rom == file.roms.size());
    for (std::size_t k = 0; k < file.roms.size(); ++k) {
        const dat::rom& entry = file.roms[k];
        require(entry.game < file.games.size());
        require((entry.given & ~engine::all_image_digests) == 0);
        require(!dat::rom_name(file, entry).empty());
    }
    for (std::size_t k = 0; k < file.by_size.size(); ++k) {
        require(file.roms[file.by_size[k]].size_given);
        if (k > 0)
            require(file.roms[file.by_size[k - 1]].size <= file.roms[file.by_size[k]].size);
    }
    for (const std::uint32_t k : file.sizeless)
        require(!file.roms[k].size_given);
    require(dat::same_entries(file, file));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const dat::read_result read = dat::read_dat_bytes(std::span(data, size), "fuzz.dat");
    if (!read.dat) {
        require(!read.failure.what.empty());
        require(!dat::describe_failure(read.failure).empty());
        return 0;
    }
    const dat::datafile& file = *read.dat;
    check_model(file);
    // Each entry that can match matches an image with its own digests, and
    // is counted among the entries of its size.
    const std::span<const dat::datafile> dats(&file, 1);
    for (std::size_t k = 0; k < std::min<std::size_t>(file.roms.size(), 16); ++k) {
        const dat::rom& entry = file.roms[k];
        const std::uint64_t image_size = entry.size_given ? entry.size : 12345;
        const bool can_match = entry.given != 0 && entry.status != dat::rom_status::nodump;
        if (can_match)
            require((dat::digests_needed(dats, image_size) & entry.given) == entry.given);
        dat::digests image = dat::expected_digests(file, entry);
        image.given = engine::all_image_digests;
        const dat::verdict verdict = dat::match_image(dats, image_size, image);
        const bool matched = std::any_of(verdict.matches.begin(), verdict.matches.end(),
                                         [&](const dat::match& m) { return m.entry == &entry; });
        require(matched == can_match);
        require(verdict.matches.size() <= verdict.entries_of_size + verdict.entries_without_size);
    }
    return 0;
}
