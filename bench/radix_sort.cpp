// The sort of a table out of order alone: records of 12 bytes (offset,
// length, index) as the engine sorts them, with random offsets, by the
// serial radix sort and by its parallel form on each count of threads
// given. Only the sort is timed, from a fresh copy each run, with its second
// array and counts newly allocated as the engine's are, so that the figures
// show where threads start to pay.
//
// Usage: quorvel_radix_sort RECORDS RUNS THREADS...   (THREADS 1: the serial form)
// Prints a line for each count of threads: the fastest and the median
// milliseconds of its runs.
#include "util/radix_sort.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <span>
#include <vector>

namespace {

struct record {
    std::uint32_t offset = 0;
    std::uint16_t length = 0;
    std::uint16_t index_high = 0;
    std::uint32_t index_low = 0;
};

struct free_deleter {
    void operator()(void* memory) const { std::free(memory); }
};

template <typename T> std::unique_ptr<T[], free_deleter> allocate(std::size_t count)
{
    return std::unique_ptr<T[], free_deleter>(static_cast<T*>(std::malloc(count * sizeof(T))));
}

// As the engine sorts: its second array and the counts newly had, so that
// their first touch is timed too.
double sort_once(const std::vector<record>& table, std::vector<record>& items, unsigned threads)
{
    std::copy(table.begin(), table.end(), items.begin());
    const auto key = [](const record& each) { return each.offset; };
    const auto start = std::chrono::steady_clock::now();
    const auto scratch = allocate<record>(items.size());
    const auto counts = allocate<util::radix_counts>(threads);
    if (!scratch || !counts) {
        std::fprintf(stderr, "out of memory\n");
        std::exit(1);
    }
    const std::span<record> sorted =
        threads == 1
            ? util::radix_sort(std::span(items), std::span(scratch.get(), items.size()), counts[0],
                               UINT32_MAX, key)
            : util::parallel_radix_sort(std::span(items), std::span(scratch.get(), items.size()),
                                        std::span(counts.get(), threads), UINT32_MAX, key, nullptr);
    const double milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!std::is_sorted(sorted.begin(), sorted.end(),
                        [](const record& a, const record& b) { return a.offset < b.offset; })) {
        std::fprintf(stderr, "not sorted\n");
        std::exit(1);
    }
    return milliseconds;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "Usage: %s RECORDS RUNS THREADS...\n", argv[0]);
        return 2;
    }
    const std::size_t count = std::strtoull(argv[1], nullptr, 10);
    const int runs = std::max(1, std::atoi(argv[2]));
    std::vector<record> table(count);
    std::mt19937 random(64);
    for (std::size_t i = 0; i < count; ++i) {
        table[i] = {static_cast<std::uint32_t>(random()), 64, static_cast<std::uint16_t>(i >> 32),
                    static_cast<std::uint32_t>(i)};
    }
    std::vector<record> items(count);
    for (int a = 3; a < argc; ++a) {
        const auto threads = static_cast<unsigned>(std::max(1, std::atoi(argv[a])));
        std::vector<double> times;
        times.reserve(static_cast<std::size_t>(runs));
        sort_once(table, items, threads);  // warm-up
        for (int run = 0; run < runs; ++run)
            times.push_back(sort_once(table, items, threads));
        std::sort(times.begin(), times.end());
        std::printf("%zu records, %u thread%s: fastest %.2f ms, median %.2f ms\n", count, threads,
                    threads == 1 ? " (serial)" : "s", times.front(), times[times.size() / 2]);
    }
    return 0;
}
