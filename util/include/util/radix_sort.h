// A stable sort by an unsigned key, a 16-bit digit at a time from the
// lowest: for a table of millions of records in random order, a fraction of
// a comparison sort's time. It allocates nothing: the caller gives a second
// array as large and the counts of a pass (of each thread's pass, in the
// parallel form), and so keeps its own rule for memory that can't be had.
// Header only, a template over the item and the function that gives its
// key; the threads of the parallel form start in radix_sort.cpp.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace util {

inline constexpr unsigned radix_digit_bits = 16;

inline constexpr std::size_t radix_digit_values = std::size_t{1} << radix_digit_bits;

// For each value of a digit, how many items have it, then where the next
// of them goes.
using radix_counts = std::array<std::size_t, radix_digit_values>;

// One pass: the items of from into to (as large), stably by their digit at
// shift, (key(item) >> shift) & 0xFFFF.
template <typename item_type, typename key_function>
void radix_pass(std::span<const item_type> from, std::span<item_type> to, radix_counts& counts,
                unsigned shift, key_function key)
{
    const auto digit = [&](const item_type& item) {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(key(item)) >> shift) & 0xFFFF);
    };
    counts.fill(0);
    for (const item_type& item : from)
        ++counts[digit(item)];
    std::size_t at = 0;
    for (std::size_t& count : counts)
        at += std::exchange(count, at);
    for (const item_type& item : from)
        to[counts[digit(item)]++] = item;
}

// Whether highest_key has a digit at shift: a pass to make.
inline bool radix_digit_left(std::uint64_t highest_key, unsigned shift)
{
    return shift < 64 && (highest_key >> shift) != 0;
}

// Sorts items by key(item), stably, in as many passes as highest_key (no
// key is above it) has digits: two for keys of 32 bits, none where every key
// is 0. scratch holds at least as many items as items. Gives the sorted
// items: in items after an even count of passes, else in scratch.
template <typename item_type, typename key_function>
std::span<item_type> radix_sort(std::span<item_type> items, std::span<item_type> scratch,
                                radix_counts& counts, std::uint64_t highest_key, key_function key)
{
    std::span<item_type> from = items;
    std::span<item_type> to = scratch.first(items.size());
    for (unsigned shift = 0; radix_digit_left(highest_key, shift); shift += radix_digit_bits) {
        radix_pass<item_type>(from, to, counts, shift, key);
        std::swap(from, to);
    }
    return from;
}

// The parallel form: each pass split over threads that each count the
// digits of their own contiguous share of the items, then place their items
// where the counts of every thread before them (for the same digit) and of
// every lower digit end. Each item lands where the serial pass puts it,
// whatever the threads and their timing.

// Threads beyond these add nothing to a sort that memory's speed bounds.
inline constexpr unsigned radix_most_threads = 64;

// Below this many items a sort stays on the calling thread: the start of
// its threads and their steps together (1 to 2.5 ms on 15 CPUs) cost about
// what they save. Above, a thread for each 128 Ki items, up to jobs, or
// where that is 0 the CPUs that usable_cpus gives (asked only then): more
// gain nothing on a million items, where memory's speed binds, and each
// thread's counts (512 KiB) take at most 4 bytes an item.
// bench/radix_sort.cpp measures it.
inline constexpr std::uint64_t radix_threaded_items = std::uint64_t{512} * 1024;
inline constexpr std::uint64_t radix_items_per_thread = std::uint64_t{128} * 1024;

inline unsigned radix_sort_threads(std::uint64_t items, unsigned jobs, unsigned (*usable_cpus)())
{
    if (items < radix_threaded_items)
        return 1;
    const unsigned cpus = jobs != 0 ? jobs : usable_cpus();
    return static_cast<unsigned>(std::max<std::uint64_t>(
        1, std::min<std::uint64_t>({cpus, items / radix_items_per_thread, radix_most_threads})));
}

// A way to start threads: runs start(context), which starts them, on the
// calling thread (the engine's holds interrupts off them).
using thread_starter = void (*)(void (*start)(void* context), void* context);

// The threads of one parallel sort, which go through its steps together.
struct radix_team;

// Returns once every thread of the team has come to it.
void wait_for_team(radix_team& team);

// Runs work(state, team, k, n) on n threads at once: k is 0 on the calling
// thread, 1 to n - 1 on threads that start (through start, or directly
// where it is null) and end within. n is wanted, or fewer where a thread
// can't be started; with n = 1 nothing starts.
void run_radix_team(unsigned wanted, thread_starter start,
                    void (*work)(void* state, radix_team& team, unsigned k, unsigned n),
                    void* state);

namespace radix_detail {

// Where share k of n of total starts: total * k / n, without overflow.
inline std::size_t share(std::size_t total, unsigned k, unsigned n)
{
    return total / n * k + total % n * k / n;
}

template <typename item_type, typename key_function> struct sort_state {
    std::span<item_type> items;
    std::span<item_type> scratch;
    std::span<radix_counts> counts;  // one for each thread
    std::uint64_t highest_key = 0;
    key_function& key;
    // The items of each thread's share of the digits, all threads' items.
    std::array<std::size_t, radix_most_threads> share_totals{};
};

// Turns the counts of thread k's share of the digits into the places of
// each thread's first item of each digit from the start of the share: digit
// by digit, thread by thread within a digit, the order of a stable pass.
template <typename state_type> void place_in_share(state_type& sort, unsigned k, unsigned n)
{
    const std::size_t high = share(radix_digit_values, k + 1, n);
    std::size_t at = 0;
    for (std::size_t d = share(radix_digit_values, k, n); d < high; ++d) {
        for (unsigned t = 0; t < n; ++t)
            at += std::exchange(sort.counts[t][d], at);
    }
    sort.share_totals[k] = at;
}

// Moves thread k's places by where each share of the digits starts.
template <typename state_type> void add_share_starts(state_type& sort, unsigned k, unsigned n)
{
    radix_counts& counts = sort.counts[k];
    std::size_t start = 0;
    for (unsigned j = 0; j < n; ++j) {
        const std::size_t high = share(radix_digit_values, j + 1, n);
        for (std::size_t d = share(radix_digit_values, j, n); d < high; ++d)
            counts[d] += start;
        start += sort.share_totals[j];
    }
}

// Thread k's part of one pass of from into to.
template <typename item_type, typename state_type>
void parallel_pass(state_type& sort, std::span<const item_type> from, std::span<item_type> to,
                   unsigned shift, radix_team& team, unsigned k, unsigned n)
{
    const auto digit = [&](const item_type& item) {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(sort.key(item)) >> shift) &
                                        0xFFFF);
    };
    const std::size_t first = share(from.size(), k, n);
    const std::span<const item_type> mine =
        from.subspan(first, share(from.size(), k + 1, n) - first);
    radix_counts& counts = sort.counts[k];
    counts.fill(0);
    for (const item_type& item : mine)
        ++counts[digit(item)];
    wait_for_team(team);
    place_in_share(sort, k, n);
    wait_for_team(team);
    add_share_starts(sort, k, n);
    for (const item_type& item : mine)
        to[counts[digit(item)]++] = item;
}

template <typename item_type, typename key_function>
void sort_on_team(void* state, radix_team& team, unsigned k, unsigned n)
{
    auto& sort = *static_cast<sort_state<item_type, key_function>*>(state);
    std::span<item_type> from = sort.items;
    std::span<item_type> to = sort.scratch.first(sort.items.size());
    for (unsigned shift = 0; radix_digit_left(sort.highest_key, shift); shift += radix_digit_bits) {
        if (shift != 0)  // every item of the pass before written
            wait_for_team(team);
        parallel_pass<item_type>(sort, std::span<const item_type>(from), to, shift, team, k, n);
        std::swap(from, to);
    }
}

}  // namespace radix_detail

// As radix_sort, the same result in the same array, with each pass split
// over up to as many threads as counts has (one for each, one at least), at
// most radix_most_threads; start starts them (see run_radix_team). With one
// counts, or keys all 0, it sorts on the calling thread alone.
template <typename item_type, typename key_function>
std::span<item_type> parallel_radix_sort(std::span<item_type> items, std::span<item_type> scratch,
                                         std::span<radix_counts> counts, std::uint64_t highest_key,
                                         key_function key, thread_starter start)
{
    const auto wanted =
        static_cast<unsigned>(std::min<std::size_t>(counts.size(), radix_most_threads));
    if (wanted <= 1 || highest_key == 0)
        return radix_sort(items, scratch, counts[0], highest_key, key);
    radix_detail::sort_state<item_type, key_function> sort{items, scratch, counts, highest_key,
                                                           key};
    run_radix_team(wanted, start, radix_detail::sort_on_team<item_type, key_function>, &sort);
    unsigned passes = 0;
    for (unsigned shift = 0; radix_digit_left(highest_key, shift); shift += radix_digit_bits)
        ++passes;
    return passes % 2 == 0 ? items : scratch.first(items.size());
}

}  // namespace util
