// The radix sort that the engine's table out of order and the checker's
// union of ranges share, against std::stable_sort.
#include "util/radix_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <vector>

namespace {

struct item {
    std::uint64_t key = 0;
    std::uint32_t index = 0;  // where it was, to see that equal keys keep their order
    bool operator==(const item&) const = default;
};

std::vector<item> sorted_by_std(std::vector<item> items)
{
    std::stable_sort(items.begin(), items.end(),
                     [](const item& a, const item& b) { return a.key < b.key; });
    return items;
}

TEST(radix_sort, sorts_stably_as_std_stable_sort_with_a_pass_for_each_digit)
{
    // Each case's keys reach its highest digit, so that a pass left out or
    // run on the wrong digit shows; "few keys" repeats a handful of keys
    // spread over every digit, so that an unstable pass shows.
    struct sort_case {
        const char* what;
        std::uint64_t highest;
        bool few_keys;
        bool in_scratch;  // an odd count of passes
    };
    const sort_case cases[] = {
        {"one digit", 0xFFFF, false, true},
        {"two digits", 0xFFFF'FFFF, false, false},
        {"three digits", 0xFFFF'FFFF'FFFF, false, true},
        {"four digits", UINT64_MAX, false, false},
        {"four digits, few keys", UINT64_MAX, true, false},
        {"two digits, few keys", 0xFFFF'FFFF, true, false},
        // A highest key of 2^32 takes a third pass for the one bit there.
        {"just past two digits", std::uint64_t{1} << 32, false, true},
    };
    std::mt19937_64 random(35);
    const auto counts = std::make_unique<util::radix_counts>();
    for (const sort_case& each : cases) {
        std::vector<std::uint64_t> pool(7);
        for (std::uint64_t& key : pool)
            key = random() % each.highest + 1;
        std::vector<item> items(100'000);
        for (std::uint32_t i = 0; i < items.size(); ++i) {
            const std::uint64_t key =
                each.few_keys ? pool[random() % pool.size()] : random() % each.highest;
            items[i] = {key, i};
        }
        items[12345].key = each.highest;  // the highest digit at its highest
        const std::vector<item> expected = sorted_by_std(items);
        std::vector<item> scratch(items.size());
        const std::span<item> sorted =
            util::radix_sort(std::span(items), std::span(scratch), *counts, each.highest,
                             [](const item& x) { return x.key; });
        EXPECT_EQ(sorted.data(), each.in_scratch ? scratch.data() : items.data()) << each.what;
        ASSERT_EQ(sorted.size(), expected.size()) << each.what;
        EXPECT_TRUE(std::equal(sorted.begin(), sorted.end(), expected.begin())) << each.what;
    }
}

TEST(radix_sort, takes_no_pass_where_every_key_is_0_and_sorts_nothing_at_all)
{
    const auto counts = std::make_unique<util::radix_counts>();
    std::vector<item> items = {{0, 2}, {0, 0}, {0, 1}};
    const std::vector<item> before = items;
    std::vector<item> scratch(items.size());
    const std::span<item> sorted = util::radix_sort(std::span(items), std::span(scratch), *counts,
                                                    0, [](const item& x) { return x.key; });
    EXPECT_EQ(sorted.data(), items.data());
    EXPECT_EQ(items, before);

    std::vector<item> none;
    const std::span<item> empty = util::radix_sort(std::span(none), std::span(scratch), *counts,
                                                   UINT64_MAX, [](const item& x) { return x.key; });
    EXPECT_TRUE(empty.empty());
}

TEST(radix_sort, sorts_by_whatever_key_the_function_gives)
{
    // A key of 32 bits taken from the middle of a record, as the engine's
    // sorted records give their offsets; a scratch larger than the items is
    // used for as many as the items.
    struct record {
        std::uint16_t length = 0;
        std::uint32_t offset = 0;
        std::uint32_t index = 0;
    };
    std::mt19937 random(7);
    std::vector<record> records(50'000);
    for (std::uint32_t i = 0; i < records.size(); ++i) {
        const auto length = static_cast<std::uint16_t>(random());
        records[i] = {length, static_cast<std::uint32_t>(random()), i};
    }
    std::vector<record> expected = records;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const record& a, const record& b) { return a.offset < b.offset; });
    std::vector<record> scratch(records.size() + 100);
    const auto counts = std::make_unique<util::radix_counts>();
    const std::span<record> sorted =
        util::radix_sort(std::span(records), std::span(scratch), *counts, UINT32_MAX,
                         [](const record& x) { return x.offset; });
    ASSERT_EQ(sorted.size(), expected.size());
    EXPECT_EQ(sorted.data(), records.data());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(sorted[i].offset, expected[i].offset) << i;
        ASSERT_EQ(sorted[i].index, expected[i].index) << i;
        ASSERT_EQ(sorted[i].length, expected[i].length) << i;
    }
}

}  // namespace
