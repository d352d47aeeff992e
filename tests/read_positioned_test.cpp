/*
 * Table-driven tests of how a run of blocks becomes byte ranges of the image to ask for. Each case
 * builds a table from offset and length pairs and compares start and length with values worked out
 * by hand. The first test walks a batch until no span is left; the second plans a single read from
 * the start of a table, once with full records and once with bare six-byte entries.
 */
#include "image.h"
#include "read_batch_fixture.h"
#include "read_path.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace engine {

namespace {

using read_batch_test::batch_of;
using read_batch_test::block_list;
using read_batch_test::table_of;

TEST(next_prefetch_span, asks_for_blocks_that_continue_each_other_in_one_call)
{
    struct span_case {
        const char* what;
        block_list blocks;
        // Starts are 64 bits wide while the tables' offsets are 32, so an end past 4 GiB can be
        // told from a small offset.
        std::vector<std::pair<std::uint64_t, std::size_t>> spans;
    };
    // A block joins a span when it starts inside it or exactly at its end: 0+100, 50+100 and
    // 150+10 give 0 to 160, while a start at 101 after an end at 100 opens a new span.
    const span_case cases[] = {
        {"end to end", {{0, 2048}, {2048, 2048}, {4096, 2048}}, {{0, 6144}}},
        {"random", {{50000, 64}, {100, 64}, {7000, 64}}, {{50000, 64}, {100, 64}, {7000, 64}}},
        {"a gap of one byte", {{0, 100}, {101, 100}}, {{0, 100}, {101, 100}}},
        {"overlapping, and the same block twice",
         {{0, 100}, {50, 100}, {50, 100}, {150, 10}},
         {{0, 160}}},
        {"a block inside the one before", {{0, 1000}, {10, 10}, {1000, 5}}, {{0, 1005}}},
        {"a block before the first", {{1000, 100}, {900, 100}}, {{1000, 100}, {900, 100}}},
        {"empty blocks anywhere", {{5, 0}, {0, 10}, {999999, 0}, {10, 10}, {7, 0}}, {{0, 20}}},
        {"empty blocks only", {{0, 0}, {10, 0}}, {}},
        {"the last offset, without wrapping",
         {{0xFFFFFFFF, 0xFFFF}, {0, 1}},
         {{0xFFFFFFFF, 0xFFFF}, {0, 1}}},
    };
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> table = table_of(c.blocks);
        const read_batch batch = batch_of(table);
        std::vector<std::pair<std::uint64_t, std::size_t>> spans;
        std::size_t next = 0;
        // A length of zero ends the walk, so empty blocks must be passed over inside the call and
        // not returned as spans. Each call moves next on.
        for (image_span span = next_prefetch_span(batch, next); span.length > 0;
             span = next_prefetch_span(batch, next))
            spans.emplace_back(span.start, span.length);
        EXPECT_EQ(spans, c.spans) << c.what;
        // Holds with trailing empty blocks too: they give no span but still have to be consumed.
        EXPECT_EQ(next, batch.count) << c.what;
    }
}

TEST(plan_image_read, joins_close_blocks_into_one_read)
{
    std::vector<std::pair<std::uint32_t, std::uint16_t>> ascending;
    // 40 blocks of 2048 bytes make 81920, so the 65536 limit falls after the 32nd.
    for (std::uint32_t i = 0; i < 40; ++i)
        ascending.emplace_back(i * 2048, 2048);

    struct plan_case {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::uint16_t>> blocks;
        std::uint64_t start;
        std::size_t length;
    };
    // Unlike the prefetch spans, a read may bridge a gap, up to 4096 bytes (100 to 4196), and may
    // grow downwards: 1000+100 joined by 500+100 runs from 500 to 1100, 600 bytes.
    const plan_case cases[] = {
        {"far apart", {{0, 64}, {1 << 20, 64}}, 0, 64},
        {"a single block", {{12345, 1}}, 12345, 1},
        {"ascending, up to the buffer's size", ascending, 0, 65536},
        {"a gap of the largest size", {{0, 100}, {4196, 100}}, 0, 4296},
        {"a gap one byte too large", {{0, 100}, {4197, 100}}, 0, 100},
        {"empty blocks in between", {{0, 10}, {999999, 0}, {10, 10}}, 0, 20},
        {"a later block before the first", {{1000, 100}, {500, 100}}, 500, 600},
        {"the longest block and one more byte",
         {{0, 0xFFFF}, {0xFFFF, 1}, {0x10000, 1}},
         0,
         0x10000},
        {"the same block twice", {{7, 0xFFFF}, {7, 0xFFFF}}, 7, 0xFFFF},
        {"the last offset, without wrapping",
         {{0xFFFFFFFF, 0xFFFF}, {0, 1}, {0xFFFFFFFF, 1}},
         0xFFFFFFFF,
         0xFFFF},
    };
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> table = table_of(c.blocks);
        const image_span span = plan_image_read(table);
        EXPECT_EQ(span.start, c.start) << c.what;
        EXPECT_EQ(span.length, c.length) << c.what;

        // The same entries kept as bare six-byte block_entry values.
        std::vector<std::uint8_t> entries;
        for (std::size_t at = 0; at < table.size(); at += table_record_size) {
            entries.insert(entries.end(), table.begin() + static_cast<std::ptrdiff_t>(at),
                           table.begin() + static_cast<std::ptrdiff_t>(at + 6));
        }
        // The stride changes but the blocks don't, so the plan must be the same.
        const image_span packed = plan_image_read(entries, 6);
        EXPECT_EQ(packed.start, c.start) << c.what << ", six-byte entries";
        EXPECT_EQ(packed.length, c.length) << c.what << ", six-byte entries";
    }
}

}  // namespace

}  // namespace engine
