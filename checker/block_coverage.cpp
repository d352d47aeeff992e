#include "block_coverage.h"

#include "engine/heap_buffer.h"
#include "platform/cpus.h"
#include "platform/interrupts.h"
#include "util/radix_sort.h"

#include <algorithm>
#include <bit>
#include <span>
#include <utility>

namespace checker {

namespace {

// Asks the cache for a word that is about to be written; a hint, where the
// compiler has a way to give it.
inline void ask_for(const std::uint64_t* word)
{
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(word, 1);
#else
    (void)word;
#endif
}

// Where any block ends, at the latest: an offset of 2^32 - 1 and a length of
// 2^16 - 1.
constexpr std::uint64_t coverage_extent = (std::uint64_t{1} << 32) + (std::uint64_t{1} << 16);

std::uint64_t common_step(std::uint64_t a, std::uint64_t b)
{
    while (b != 0)
        a = std::exchange(b, a % b);
    return a;
}

// The grid as a power of two, so that every step is a shift: the lowest
// set bit of the common step, which every boundary is a multiple of too.
std::uint64_t power_of_two_in(std::uint64_t step)
{
    return step & (~step + 1);
}

bool fits_a_map(std::uint64_t granule)
{
    return granule != 0 && coverage_extent / granule / 8 + 8 <= max_coverage_map_bytes;
}

void set_granules(std::vector<std::uint64_t>& bits, std::uint64_t first, std::uint64_t end)
{
    for (std::uint64_t at = first; at < end;) {
        const std::uint64_t word = at / 64;
        const std::uint64_t from = at % 64;
        const std::uint64_t upto = std::min<std::uint64_t>(64, from + (end - at));
        const std::uint64_t mask =
            (upto - from == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << (upto - from)) - 1))
            << from;
        bits[word] |= mask;
        at += upto - from;
    }
}

// The runs of set granules, in order, each as a range of bytes.
template <typename visit_type> void for_each_run(const block_coverage& coverage, visit_type visit)
{
    const std::vector<std::uint64_t>& bits = coverage.granules;
    const std::uint64_t count = bits.size() * 64;
    std::uint64_t at = 0;
    while (at < count) {
        // Whole words of nothing are passed over.
        if (at % 64 == 0 && bits[at / 64] == 0) {
            at += 64;
            continue;
        }
        if ((bits[at / 64] >> (at % 64) & 1) == 0) {
            ++at;
            continue;
        }
        const std::uint64_t start = at;
        while (at < count && (bits[at / 64] >> (at % 64) & 1) != 0)
            at = at % 64 == 0 && bits[at / 64] == ~std::uint64_t{0} ? at + 64 : at + 1;
        visit(start * coverage.granule, at * coverage.granule);
    }
}

// A map of granule's grid that holds what coverage holds so far.
void make_map(block_coverage& coverage, std::uint64_t granule)
{
    std::vector<std::uint64_t> bits(
        static_cast<std::size_t>((coverage_extent / granule + 63) / 64));
    if (coverage.granule != 0) {
        for_each_run(coverage, [&](std::uint64_t start, std::uint64_t end) {
            set_granules(bits, start / granule, end / granule);
        });
    }
    settle(coverage.ranges);
    for (const byte_range& range : coverage.ranges.merged)
        set_granules(bits, range.start / granule, range.end / granule);
    coverage.ranges = range_union{};
    coverage.granules.swap(bits);
    coverage.granule = granule;
}

// Back to ranges, for blocks off any grid a map can take: what the map held
// joins the ranges, the blocks to come the scattered list.
void give_up_the_map(block_coverage& coverage)
{
    if (coverage.granule != 0) {
        for_each_run(coverage, [&](std::uint64_t start, std::uint64_t end) {
            add_range(coverage.ranges, start, end);
        });
    }
    coverage.granules = {};
    coverage.granule = 0;
    coverage.unordered_ranges = true;
    coverage.scattered.reserve(static_cast<std::size_t>(coverage.expected_blocks));
}

constexpr std::uint64_t packed_length_mask = 0xFFFF;

std::uint64_t packed_start(std::uint64_t block)
{
    return block >> 16;
}

// Sorts the scattered blocks by start: a table of millions of small blocks
// in random order would otherwise spend longer here than in hashing them.
// The passes are split over threads as the engine's sort of a table is,
// with a second array as large; where that can't be had, a comparison sort
// in place, and where the threads' counts can't, one thread.
void sort_scattered(block_coverage& coverage)
{
    std::vector<std::uint64_t>& blocks = coverage.scattered;
    if (coverage.scattered_sorted == blocks.size())
        return;
    coverage.scattered_sorted = blocks.size();
    unsigned threads =
        util::radix_sort_threads(blocks.size(), coverage.jobs, platform::usable_cpu_count);
    // Both left unset: each pass sets its counts, and the first writes every
    // item, on all the threads.
    const auto scratch = engine::allocate_array<std::uint64_t>(blocks.size());
    auto counts = engine::allocate_array<util::radix_counts>(threads);
    if (!counts && threads > 1) {
        threads = 1;
        counts = engine::allocate_array<util::radix_counts>(1);
    }
    if (!scratch || !counts) {
        std::sort(blocks.begin(), blocks.end());  // by start, then length
        return;
    }
    const std::span<std::uint64_t> sorted = util::parallel_radix_sort(
        std::span(blocks), std::span(scratch.get(), blocks.size()),
        std::span(counts.get(), threads), coverage.highest_start,
        // a lambda, which the passes inline, not a pointer
        [](std::uint64_t block) { return packed_start(block); },
        platform::start_threads_without_interrupts);
    if (sorted.data() == scratch.get())
        std::copy(sorted.begin(), sorted.end(), blocks.begin());
}

// A block once they are off every grid: onto the scattered list, or where
// it is longer than a record's block can be, among the ranges.
void scatter(block_coverage& coverage, std::uint64_t start, std::uint64_t end)
{
    if (end - start <= packed_length_mask && packed_start(start << 16) == start) {
        coverage.scattered.push_back(start << 16 | (end - start));
        coverage.highest_start = std::max(coverage.highest_start, start);
    } else {
        add_range(coverage.ranges, start, end);
    }
}

// Every range and scattered block, in order of start: the settled ranges
// and the sorted blocks walked together.
template <typename visit_type> void for_each_by_start(block_coverage& coverage, visit_type visit)
{
    settle(coverage.ranges);
    sort_scattered(coverage);
    const std::vector<byte_range>& merged = coverage.ranges.merged;
    std::size_t m = 0;
    for (const std::uint64_t block : coverage.scattered) {
        const std::uint64_t start = packed_start(block);
        for (; m < merged.size() && merged[m].start <= start; ++m)
            visit(merged[m].start, merged[m].end);
        visit(start, start + (block & packed_length_mask));
    }
    for (; m < merged.size(); ++m)
        visit(merged[m].start, merged[m].end);
}

// The grid of every boundary of the ranges so far and of [start, end).
std::uint64_t grid_of(const block_coverage& coverage, std::uint64_t start, std::uint64_t end)
{
    std::uint64_t step = common_step(coverage.granule, common_step(start, end));
    for (const byte_range& range : coverage.ranges.merged)
        step = common_step(step, common_step(range.start, range.end));
    for (const byte_range& range : coverage.ranges.pending)
        step = common_step(step, common_step(range.start, range.end));
    return step;
}

}  // namespace

void add_block(block_coverage& coverage, std::uint64_t start, std::uint64_t end)
{
    if (start >= end)
        return;
    if (coverage.unordered_ranges) {
        scatter(coverage, start, end);
        return;
    }
    if (coverage.granule == 0) {
        const std::vector<byte_range>& merged = coverage.ranges.merged;
        const bool in_order =
            coverage.ranges.pending.empty() && (merged.empty() || start >= merged.back().start);
        if (in_order) {
            add_range(coverage.ranges, start, end);
            return;
        }
    }
    // The first block out of order, or one off the map's grid: a map of the
    // grid of every block so far.
    if (coverage.granule == 0 || ((start | end) & (coverage.granule - 1)) != 0) {
        const std::uint64_t granule = power_of_two_in(grid_of(coverage, start, end));
        if (!fits_a_map(granule)) {
            give_up_the_map(coverage);
            add_range(coverage.ranges, start, end);
            return;
        }
        make_map(coverage, granule);
    }
    const auto shift = static_cast<unsigned>(std::countr_zero(coverage.granule));
    const std::uint64_t first = start >> shift;
    const std::uint64_t last = (end >> shift) - 1;
    if (first / 64 == last / 64) {  // most blocks: a few bits of one word
        coverage.granules[first / 64] |= (~std::uint64_t{0} >> (63 - last % 64 + first % 64))
                                         << (first % 64);
        return;
    }
    set_granules(coverage.granules, first, last + 1);
}

void add_blocks(block_coverage& coverage, const std::vector<byte_range>& blocks)
{
    constexpr std::size_t ahead = 64;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (coverage.granule != 0 && i + ahead < blocks.size()) {
            const std::uint64_t granule =
                blocks[i + ahead].start >> std::countr_zero(coverage.granule);
            if (granule / 64 < coverage.granules.size())
                ask_for(&coverage.granules[granule / 64]);
        }
        add_block(coverage, blocks[i].start, blocks[i].end);
    }
}

std::uint64_t covered_below(block_coverage& coverage, std::uint64_t limit)
{
    if (coverage.granule == 0) {
        // Without a branch on overlaps, which millions of random blocks
        // would mispredict often: each counts what lies past the furthest
        // end before it.
        std::uint64_t bytes = 0;
        std::uint64_t reach = 0;
        for_each_by_start(coverage, [&](std::uint64_t start, std::uint64_t end) {
            const std::uint64_t from = std::max(start, reach);
            const std::uint64_t upto = std::min(end, limit);
            bytes += upto > from ? upto - from : 0;
            reach = std::max(reach, end);
        });
        return bytes;
    }
    // Granules lie wholly inside a block or wholly outside every one.
    const std::uint64_t whole =
        std::min(limit / coverage.granule, coverage_extent / coverage.granule);
    std::uint64_t set = 0;
    for (std::uint64_t word = 0; word < whole / 64; ++word)
        set += static_cast<std::uint64_t>(std::popcount(coverage.granules[word]));
    for (std::uint64_t at = whole / 64 * 64; at < whole; ++at)
        set += coverage.granules[at / 64] >> (at % 64) & 1;
    std::uint64_t bytes = set * coverage.granule;
    if (whole < coverage_extent / coverage.granule &&
        (coverage.granules[whole / 64] >> (whole % 64) & 1) != 0)
        bytes += limit - whole * coverage.granule;
    return bytes;
}

std::vector<byte_range> covered_ranges(block_coverage& coverage)
{
    std::vector<byte_range> ranges;
    if (coverage.granule == 0) {
        for_each_by_start(coverage, [&](std::uint64_t start, std::uint64_t end) {
            if (!ranges.empty() && start <= ranges.back().end) {
                ranges.back().end = std::max(ranges.back().end, end);
            } else {
                ranges.push_back({start, end});
            }
        });
        return ranges;
    }
    for_each_run(coverage, [&](std::uint64_t start, std::uint64_t end) {
        ranges.push_back({start, end});
    });
    return ranges;
}

}  // namespace checker
