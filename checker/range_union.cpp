#include "range_union.h"

#include "util/radix_sort.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <span>

namespace checker {

namespace {

// Ranges that may wait before they are merged in, at the least.
constexpr std::size_t least_pending = 1 << 16;

bool starts_before(const byte_range& a, const byte_range& b)
{
    return a.start < b.start;
}

// Sorts by start, with a radix sort: a table of millions of small blocks in
// random order would otherwise spend more time here than in comparing
// digests. Stable, so that ranges of one start keep their order; as many
// passes as the highest start has digits.
void sort_by_start(std::vector<byte_range>& ranges)
{
    std::uint64_t highest = 0;
    for (const byte_range& range : ranges)
        highest = std::max(highest, range.start);
    std::vector<byte_range> sorted(ranges.size());
    const auto counts = std::make_unique<util::radix_counts>();
    const std::span<byte_range> result =
        util::radix_sort(std::span(ranges), std::span(sorted), *counts, highest,
                         [](const byte_range& range) { return range.start; });
    if (result.data() == sorted.data())
        ranges.swap(sorted);
}

// Joins the overlapping and adjacent ranges of a list sorted by start, and
// drops the empty ones.
void join_sorted(std::vector<byte_range>& ranges)
{
    std::size_t kept = 0;
    for (const byte_range& range : ranges) {
        if (range.start >= range.end)
            continue;
        if (kept > 0 && range.start <= ranges[kept - 1].end) {
            ranges[kept - 1].end = std::max(ranges[kept - 1].end, range.end);
        } else {
            ranges[kept++] = range;
        }
    }
    ranges.resize(kept);
}

}  // namespace

void merge_ranges(std::vector<byte_range>& ranges)
{
    std::sort(ranges.begin(), ranges.end(), starts_before);
    join_sorted(ranges);
}

void add_range(range_union& ranges, std::uint64_t start, std::uint64_t end)
{
    if (start >= end)
        return;
    std::vector<byte_range>& merged = ranges.merged;
    if (ranges.pending.empty()) {
        if (merged.empty() || start > merged.back().end) {
            merged.push_back({start, end});
            return;
        }
        if (start >= merged.back().start) {
            merged.back().end = std::max(merged.back().end, end);
            return;
        }
    }
    ranges.pending.push_back({start, end});
    if (ranges.pending.size() >= std::max(least_pending, merged.size()))
        settle(ranges);
}

void settle(range_union& ranges)
{
    if (ranges.pending.empty())
        return;
    sort_by_start(ranges.pending);
    std::vector<byte_range> joined;
    joined.reserve(ranges.merged.size() + ranges.pending.size());
    std::merge(ranges.merged.begin(), ranges.merged.end(), ranges.pending.begin(),
               ranges.pending.end(), std::back_inserter(joined), starts_before);
    join_sorted(joined);
    ranges.merged.swap(joined);
    ranges.pending.clear();
}

}  // namespace checker
