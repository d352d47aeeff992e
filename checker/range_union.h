// Ranges of the image's bytes and their union: the bytes of the blocks that
// failed (for the mapfile), and those of the blocks in order, or longer
// than a record's, that the blocks cover (block_coverage.h).
#pragma once

#include <cstdint>
#include <vector>

namespace checker {

// Bytes [start, end) of the image.
struct byte_range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// Sorts the ranges and joins every overlapping or adjacent pair, dropping
// empty ones: the union, as few ranges as it takes.
void merge_ranges(std::vector<byte_range>& ranges);

// A union of ranges that come in any order. Ranges in ascending order (as
// most tables list their blocks) join the last one at once; others wait,
// and are merged in whenever they grow as many as the merged ones: the
// memory follows the union's separate ranges, not the count of ranges.
struct range_union {
    std::vector<byte_range> merged;   // sorted, disjoint, none adjacent
    std::vector<byte_range> pending;  // in any order
};

void add_range(range_union& ranges, std::uint64_t start, std::uint64_t end);

// Merges what waits: merged then holds the whole union.
void settle(range_union& ranges);

}  // namespace checker
