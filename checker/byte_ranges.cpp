/*
 * Keeps a union of byte ranges as a sorted list, merged, and a pending list of ranges that came
 * out of order. A range that starts no earlier than merged's last one is appended or joined to it
 * at once; the others wait until enough have gathered to be worth a sort, or until settle is
 * called. bytes_below reads merged alone, so settle has to come before it.
 */
#include "byte_ranges.h"

#include <algorithm>

namespace checker {

namespace {

// Ranges that may wait before they are merged in, at the least.
constexpr std::size_t least_pending = 1 << 16;

}  // namespace

void merge_ranges(std::vector<byte_range>& ranges)
{
    std::erase_if(ranges, [](const byte_range& range) { return range.start >= range.end; });
    std::sort(ranges.begin(), ranges.end(),
              [](const byte_range& a, const byte_range& b) { return a.start < b.start; });
    std::size_t kept = 0;
    for (const byte_range& range : ranges) {
        // Touching ranges join as well: [0, 4) and [4, 8) become [0, 8).
        if (kept > 0 && range.start <= ranges[kept - 1].end) {
            ranges[kept - 1].end = std::max(ranges[kept - 1].end, range.end);
        } else {
            ranges[kept++] = range;
        }
    }
    ranges.resize(kept);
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
    // Settling sorts all of merged again, so the wait grows with merged's length to keep that cost
    // in proportion.
    if (ranges.pending.size() >= std::max(least_pending, merged.size()))
        settle(ranges);
}

void settle(range_union& ranges)
{
    if (ranges.pending.empty())
        return;
    ranges.merged.insert(ranges.merged.end(), ranges.pending.begin(), ranges.pending.end());
    ranges.pending.clear();
    merge_ranges(ranges.merged);
}

std::uint64_t bytes_below(const range_union& ranges, std::uint64_t limit)
{
    std::uint64_t bytes = 0;
    for (const byte_range& range : ranges.merged) {
        // Sorted by start: no later range can begin below limit.
        if (range.start >= limit)
            break;
        bytes += std::min(range.end, limit) - range.start;
    }
    return bytes;
}

}  // namespace checker
