// The bytes that the blocks of a table cover, for the bytes in no block and
// the mapfile's saves as the check goes.
#pragma once

#include "range_union.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace checker {

// The bytes that the blocks of a table cover, counted exactly whatever
// their order, cheaply enough for a table of millions of small blocks in
// random order. In order, they join a range_union at once. Out of order,
// the blocks of a real table lie on a grid (a disc's 2 KiB sectors, say):
// then a bitmap of one bit a granule, the grid's step, holds them, grown
// finer where a block comes off the grid, at most max_coverage_map_bytes;
// a grid finer than that leaves the blocks to a flat list, sorted once when
// the count is asked for, on threads.
struct block_coverage {
    range_union ranges;
    std::uint64_t granule = 0;            // the bitmap's grid in bytes, or 0: no bitmap
    std::vector<std::uint64_t> granules;  // a bit for each, from byte 0
    bool unordered_ranges = false;  // blocks off any grid: to scattered (longer ones to ranges)
    // Those blocks, each start << 16 | length, in the order they came but
    // for the first scattered_sorted, which are sorted by start.
    std::vector<std::uint64_t> scattered;
    std::size_t scattered_sorted = 0;
    std::uint64_t highest_start = 0;  // of scattered
    // Hints: the blocks to come in all, for the list's memory, and the
    // threads its sort may take (0: one for each CPU).
    std::uint64_t expected_blocks = 0;
    unsigned jobs = 0;
};

// Blocks end before 2^32 + 2^16: the bitmap of the finest grid it may take.
inline constexpr std::size_t max_coverage_map_bytes = std::size_t{16} << 20;

void add_block(block_coverage& coverage, std::uint64_t start, std::uint64_t end);
// The blocks of a batch: the bitmap's words of those ahead asked for while
// each is set, since in random order nearly every one misses the cache.
void add_blocks(block_coverage& coverage, const std::vector<byte_range>& blocks);

// How many bytes below limit the blocks cover.
std::uint64_t covered_below(block_coverage& coverage, std::uint64_t limit);

// The bytes the blocks cover, as sorted ranges, none touching the next.
std::vector<byte_range> covered_ranges(block_coverage& coverage);

}  // namespace checker
