// A stable sort by an unsigned key, a 16-bit digit at a time from the
// lowest: for a table of millions of records in random order, a fraction of
// a comparison sort's time. It allocates nothing: the caller gives a second
// array as large and the counts of a pass, and so keeps its own rule for
// memory that can't be had. Header only, a template over the item and the
// function that gives its key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace util {

inline constexpr unsigned radix_digit_bits = 16;

// For each value of a digit, how many items have it, then where the next
// of them goes.
using radix_counts = std::array<std::size_t, std::size_t{1} << radix_digit_bits>;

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
    for (unsigned shift = 0; shift < 64 && (highest_key >> shift) != 0; shift += radix_digit_bits) {
        radix_pass<item_type>(from, to, counts, shift, key);
        std::swap(from, to);
    }
    return from;
}

}  // namespace util
