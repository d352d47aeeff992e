// The radix sort that the engine's table out of order and the checker's
// union of ranges share, against std::stable_sort.
#include "util/radix_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <thread>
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

// Items of count random keys up to highest (reaching it), or, with few_keys,
// a handful of keys spread over every digit, so that an item placed out of
// its turn among equal keys shows.
std::vector<item> random_items(std::mt19937_64& random, std::size_t count, std::uint64_t highest,
                               bool few_keys)
{
    std::vector<std::uint64_t> pool(5);
    for (std::uint64_t& key : pool)
        key = highest == 0 ? 0 : random() % highest + 1;
    std::vector<item> items(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t any = highest == UINT64_MAX ? random() : random() % (highest + 1);
        items[i] = {few_keys ? pool[random() % pool.size()] : any, i};
    }
    if (count > 0)
        items[count / 2].key = highest;
    return items;
}

// How often the parallel sort asked for its threads to be started.
unsigned starts = 0;

void counting_start(void (*start)(void*), void* context)
{
    ++starts;
    start(context);
}

TEST(parallel_radix_sort, sorts_as_the_serial_form_and_std_stable_sort_on_any_count_of_threads)
{
    // Sizes with fewer items than threads (and none, and one), and some that
    // no count of threads divides; keys of 1 to 4 passes, and of none.
    const std::size_t sizes[] = {0, 1, 2, 5, 15, 1000, 30'011};
    struct key_case {
        std::uint64_t highest;
        bool few_keys;
    };
    const key_case keys[] = {{0, false},           {0xFF, false},       {0xFFFF, false},
                             {0xFFFF'FFFF, false}, {0xFFFF'FFFF, true}, {0xFFFF'FFFF'FFFF, false},
                             {UINT64_MAX, false},  {UINT64_MAX, true}};
    const unsigned thread_counts[] = {1, 2, 3, 7, 16};
    std::mt19937_64 random(36);
    const auto serial_counts = std::make_unique<util::radix_counts>();
    const auto counts = std::make_unique<util::radix_counts[]>(16);
    const auto key = [](const item& x) { return x.key; };
    for (const std::size_t size : sizes) {
        for (const key_case& each : keys) {
            const std::vector<item> items = random_items(random, size, each.highest, each.few_keys);
            const std::vector<item> expected = sorted_by_std(items);
            std::vector<item> serial = items;
            std::vector<item> serial_scratch(size);
            const std::span<item> serial_sorted = util::radix_sort(
                std::span(serial), std::span(serial_scratch), *serial_counts, each.highest, key);
            const bool in_scratch = serial_sorted.data() == serial_scratch.data();
            for (const unsigned threads : thread_counts) {
                std::vector<item> sorted = items;
                std::vector<item> scratch(size);
                starts = 0;
                const std::span<item> result = util::parallel_radix_sort(
                    std::span(sorted), std::span(scratch), std::span(counts.get(), threads),
                    each.highest, key, counting_start);
                const auto what = ::testing::Message()
                                  << size << " items, highest key " << each.highest
                                  << (each.few_keys ? " (few)" : "") << ", " << threads
                                  << " threads";
                EXPECT_EQ(result.data(), in_scratch ? scratch.data() : sorted.data()) << what;
                ASSERT_EQ(result.size(), size) << what;
                EXPECT_TRUE(std::equal(result.begin(), result.end(), expected.begin())) << what;
                EXPECT_TRUE(std::equal(result.begin(), result.end(), serial_sorted.begin()))
                    << what;
                // One thread, or keys that take no pass: no thread at all.
                EXPECT_EQ(starts, threads > 1 && each.highest != 0 ? 1U : 0U) << what;
            }
        }
    }
}

TEST(parallel_radix_sort, splits_each_pass_over_the_threads_it_was_given)
{
    // Each thread counts and places its own share: with a starter of null
    // the threads start directly, and every one of them takes items.
    struct tagged {
        std::uint32_t key = 0;
    };
    static std::mutex lock;
    static std::vector<std::thread::id> seen;
    seen.clear();
    std::vector<tagged> items(70'000);
    std::mt19937 random(5);
    for (tagged& each : items)
        each.key = static_cast<std::uint32_t>(random());
    std::vector<tagged> scratch(items.size());
    const auto counts = std::make_unique<util::radix_counts[]>(7);
    util::parallel_radix_sort(
        std::span(items), std::span(scratch), std::span(counts.get(), 7), UINT32_MAX,
        [](const tagged& x) {
            const std::lock_guard held(lock);
            if (std::find(seen.begin(), seen.end(), std::this_thread::get_id()) == seen.end())
                seen.push_back(std::this_thread::get_id());
            return x.key;
        },
        nullptr);
    EXPECT_EQ(seen.size(), 7U);
    EXPECT_TRUE(std::is_sorted(items.begin(), items.end(),
                               [](const tagged& a, const tagged& b) { return a.key < b.key; }));
}

}  // namespace
