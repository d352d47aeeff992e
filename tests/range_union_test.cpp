// The union of byte ranges that the summary and the mapfile are made of.
#include "range_union.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

TEST(range_union, holds_the_union_of_ranges_in_any_order)
{
    // More ranges than wait before a merge, ascending runs among random ones,
    // against a byte map of the same ranges.
    constexpr std::uint64_t space = 1 << 20;
    std::vector<bool> covered(space, false);
    checker::range_union ranges;
    std::uint64_t state = 12345;
    const auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    };
    for (int i = 0; i < 200000; ++i) {
        const std::uint64_t start =
            i % 3 == 0 ? static_cast<std::uint64_t>(i) * 5 % space : next() % space;
        const std::uint64_t end = std::min(space, start + next() % 9);
        checker::add_range(ranges, start, end);
        for (std::uint64_t at = start; at < end; ++at)
            covered[at] = true;
    }
    checker::settle(ranges);
    for (std::size_t i = 1; i < ranges.merged.size(); ++i)
        ASSERT_LT(ranges.merged[i - 1].end, ranges.merged[i].start);
    for (const std::uint64_t limit :
         {std::uint64_t{0}, std::uint64_t{1000}, space / 2 + 3, space}) {
        const auto expected = static_cast<std::uint64_t>(std::count(
            covered.begin(), covered.begin() + static_cast<std::ptrdiff_t>(limit), true));
        std::uint64_t held = 0;
        for (const checker::byte_range& range : ranges.merged) {
            if (range.start < limit)
                held += std::min(range.end, limit) - range.start;
        }
        EXPECT_EQ(held, expected) << limit;
    }
}
