/*
 * Checks two decisions about reading blocks from an image: which span one read covers, and whether
 * mapping the image is worth it. Span cases are (offset, length) pairs that table_of turns into
 * table bytes; they go to plan_image_read twice, as full records and cut down to six bytes.
 * Mapping cases hand worth_mapping plain sizes and counts, so no image is opened.
 */
#include "image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

// Lays the blocks end to end as table records, low byte first: offset 4196 (0x1064) becomes 64 10
// 00 00, followed by two bytes of length.
std::vector<std::uint8_t>
table_of(const std::vector<std::pair<std::uint32_t, std::uint16_t>>& blocks)
{
    std::vector<std::uint8_t> table;
    for (const auto& [offset, length] : blocks) {
        // Bytes past the sixth have no initialiser, which makes them zero.
        const std::uint8_t record[table_record_size] = {
            static_cast<std::uint8_t>(offset),       static_cast<std::uint8_t>(offset >> 8),
            static_cast<std::uint8_t>(offset >> 16), static_cast<std::uint8_t>(offset >> 24),
            static_cast<std::uint8_t>(length),       static_cast<std::uint8_t>(length >> 8)};
        table.insert(table.end(), record, record + table_record_size);
    }
    return table;
}

TEST(plan_image_read, joins_close_blocks_into_one_read)
{
    std::vector<std::pair<std::uint32_t, std::uint16_t>> ascending;
    for (std::uint32_t i = 0; i < 40; ++i)
        ascending.emplace_back(i * 2048, 2048);

    struct plan_case {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::uint16_t>> blocks;
        std::uint64_t start;
        std::size_t length;
    };
    // A gap runs from one block's end to the next one's start: 4196 - 100 = 4096 still joins,
    // giving 4296 bytes, while 4097 leaves the first block alone. A read holds at most 65536
    // bytes, so 32 of the 40 ascending blocks fit. In the last case a 32-bit end would wrap round
    // and make the block at 0 look close.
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
        // Copies six bytes and steps a whole record, so the same plan must come out of the shorter
        // stride.
        for (std::size_t at = 0; at < table.size(); at += table_record_size) {
            entries.insert(entries.end(), table.begin() + static_cast<std::ptrdiff_t>(at),
                           table.begin() + static_cast<std::ptrdiff_t>(at + 6));
        }
        const image_span packed = plan_image_read(entries, 6);
        EXPECT_EQ(packed.start, c.start) << c.what << ", six-byte entries";
        EXPECT_EQ(packed.length, c.length) << c.what << ", six-byte entries";
    }
}

}  // namespace

namespace {

TEST(worth_mapping, maps_dense_tables_of_images_that_fit_in_memory)
{
    constexpr std::uint64_t gib = std::uint64_t{1} << 30;
    struct mapping_case {
        const char* what;
        std::uint64_t image_size;
        std::uint64_t records;
        std::uint64_t block_length;
        std::uint64_t available;
        bool mapped;
    };
    // 65536 records in 1 GiB are one per 16 KiB: at that density 16 KiB blocks are mapped and 32
    // KiB blocks are not. Half the memory is still accepted, one byte more is not.
    const mapping_case cases[] = {
        {"64 KiB random: a call each costs little", gib, 16384, 65535, 16 * gib, false},
        {"32 KiB blocks, a block in every 16 KiB", gib, 65536, 32768, 16 * gib, false},
        {"16 KiB blocks, a block in every 16 KiB", gib, 65536, 16384, 16 * gib, true},
        {"2 KiB random", gib, 262144, 2048, 16 * gib, true},
        {"64 B random", gib, 2000000, 64, 16 * gib, true},
        {"sparse: 8192 random 2 KiB", gib, 8192, 2048, 16 * gib, false},
        {"2 KiB random, memory a quarter of the image", gib, 262144, 2048, gib / 4, false},
        {"2 KiB ascending", gib, 524288, 2048, 16 * gib, true},
        {"an image of just half the memory", gib, 262144, 2048, 2 * gib, true},
        {"an image of more than half the memory", gib + 1, 262144, 2048, 2 * gib, false},
        {"empty blocks only", gib, 1000, 0, 16 * gib, false},
        {"an empty image", 0, 1000, 64, 16 * gib, false},
        {"memory unknown", gib, 262144, 2048, 0, false},
    };
    for (const auto& c : cases) {
        // The byte total covers at most 30720 records, as a sample would: 2000000 records of 64
        // bytes are passed as 30720 records and 1966080 bytes.
        const std::uint64_t sampled = std::min<std::uint64_t>(c.records, 30720);
        EXPECT_EQ(
            worth_mapping(c.image_size, c.records, sampled, sampled * c.block_length, c.available),
            c.mapped)
            << c.what;
    }
}

}  // namespace
