// Fuzzes the reading of DAT files, plain and zipped, and the matching over
// what is read: bad input must fail with a line and a reason, never crash.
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
    require(file.by_size.size() == file.roms.size());
    for (std::size_t k = 0; k < file.roms.size(); ++k) {
        require(file.roms[k].game < file.games.size());
        require((file.roms[k].expected.given & ~dat::all_digests) == 0);
        if (k > 0)
            require(file.roms[file.by_size[k - 1]].size <= file.roms[file.by_size[k]].size);
    }
    // Each entry matches an image with its own digests, and is counted
    // among the entries of its size.
    const std::span<const dat::datafile> dats(&file, 1);
    for (std::size_t k = 0; k < std::min<std::size_t>(file.roms.size(), 16); ++k) {
        const dat::rom& entry = file.roms[k];
        require((dat::digests_needed(dats, entry.size) & entry.expected.given) ==
                entry.expected.given);
        dat::digests image = entry.expected;
        image.given = dat::all_digests;
        const dat::verdict verdict = dat::match_image(dats, entry.size, image);
        require(verdict.kind == dat::verdict_kind::matched);
        require(std::any_of(verdict.matches.begin(), verdict.matches.end(),
                            [&](const dat::match& m) { return m.entry == &entry; }));
        require(verdict.matches.size() <= verdict.entries_of_size);
    }
    return 0;
}
