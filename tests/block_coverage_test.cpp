// The count of bytes the blocks cover.
#include "block_coverage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

TEST(block_coverage, counts_the_bytes_of_blocks_on_a_grid_off_it_and_in_order)
{
    // Blocks in random order on a 2 KiB grid, one that then comes off it to
    // a finer grid, then one that leaves every grid a map may take; and
    // blocks in order. Each against a byte map of the same blocks.
    struct block {
        std::uint64_t start, end;
    };
    // About a third of the space covered, so that a granule set wrongly
    // shows.
    constexpr std::uint64_t space = 1 << 25;
    std::uint64_t state = 99;
    const auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    };
    std::vector<block> on_grid;
    for (int i = 0; i < 4000; ++i) {
        const std::uint64_t start = next() % (space / 2048) * 2048;
        on_grid.push_back({start, std::min(space, start + (1 + next() % 4) * 2048)});
    }
    std::vector<block> finer = on_grid;
    finer.push_back(
        {std::uint64_t{64} * 1001, std::uint64_t{64} * 1003});  // a 64-byte grid: still a map
    std::vector<block> off = finer;
    off.push_back({3, 4});  // the 1-byte grid: ranges
    off.push_back({space - 10, space - 9});
    std::vector<block> in_order;
    for (std::uint64_t at = 0; at + 3000 < space; at += 3001 + next() % 5000)
        in_order.push_back({at, at + 3000});
    const std::tuple<const char*, std::vector<block>, std::uint64_t> cases[] = {
        {"on a grid", on_grid, 2048},
        {"finer", finer, 64},
        {"off", off, 0},
        {"in order", in_order, 0}};
    for (const auto& [what, blocks, granule] : cases) {
        checker::block_coverage coverage;
        std::vector<std::uint8_t> covered(space, 0);  // a byte a byte: quick in a debug build
        for (const block& each : blocks) {
            checker::add_block(coverage, each.start, each.end);
            std::fill(covered.begin() + static_cast<std::ptrdiff_t>(each.start),
                      covered.begin() + static_cast<std::ptrdiff_t>(each.end), 1);
        }
        // Inside a granule that a block covers too: the granule counts in part.
        const std::uint64_t inside = blocks.front().start + 1000;
        for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1001}, inside, space / 3,
                                          space, std::uint64_t{5} << 32}) {
            const auto expected = static_cast<std::uint64_t>(std::count(
                covered.begin(),
                covered.begin() + static_cast<std::ptrdiff_t>(std::min(limit, space)), 1));
            EXPECT_EQ(checker::covered_below(coverage, limit), expected) << what << " " << limit;
        }
        EXPECT_EQ(coverage.granule, granule) << what << ": not the way meant";
    }
}

TEST(block_coverage, counts_many_blocks_off_any_grid_as_they_grow_on_one_thread_or_several)
{
    // Enough small blocks at any byte for the sort to take threads, some
    // touching or overlapping, and one longer than a record's block can be;
    // counted half-way and again at the end, against a byte map.
    constexpr std::uint64_t space = 1 << 24;
    for (const unsigned jobs : {1U, 4U}) {
        std::uint64_t state = 7;
        const auto next = [&state] {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            return state >> 33;
        };
        checker::block_coverage coverage;
        coverage.jobs = jobs;
        coverage.expected_blocks = 600'000;
        std::vector<std::uint8_t> covered(space, 0);
        const auto add = [&](std::uint64_t start, std::uint64_t end) {
            checker::add_block(coverage, start, end);
            std::fill(covered.begin() + static_cast<std::ptrdiff_t>(start),
                      covered.begin() + static_cast<std::ptrdiff_t>(end), 1);
        };
        const auto count_below = [&](std::uint64_t limit) {
            return static_cast<std::uint64_t>(std::count(
                covered.begin(), covered.begin() + static_cast<std::ptrdiff_t>(limit), 1));
        };
        add(space - 2048, space);  // then one out of order, off the grid
        add(5, 9);
        add(9, 9 + 0x20000);
        for (int i = 0; i < 300'000; ++i) {
            const std::uint64_t start = next() % (space - 64);
            add(start, start + 1 + next() % 64);
        }
        EXPECT_EQ(checker::covered_below(coverage, space), count_below(space)) << jobs;
        for (int i = 0; i < 300'000; ++i) {
            const std::uint64_t start = next() % (space - 64);
            add(start, start + 1 + next() % 64);
        }
        EXPECT_EQ(coverage.granule, 0U);
        for (const std::uint64_t limit : {std::uint64_t{7}, space / 2 + 3, space})
            EXPECT_EQ(checker::covered_below(coverage, limit), count_below(limit)) << jobs;
        // The ranges: sorted, none touching the next, the byte map's runs.
        std::vector<checker::byte_range> runs;
        for (std::uint64_t at = 0; at < space; ++at) {
            if (covered[at] == 0)
                continue;
            if (!runs.empty() && runs.back().end == at) {
                ++runs.back().end;
            } else {
                runs.push_back({at, at + 1});
            }
        }
        const std::vector<checker::byte_range> ranges = checker::covered_ranges(coverage);
        ASSERT_EQ(ranges.size(), runs.size()) << jobs;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(ranges[i].start, runs[i].start) << i;
            EXPECT_EQ(ranges[i].end, runs[i].end) << i;
        }
    }
}
