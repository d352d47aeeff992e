// The records a run takes in the order of their blocks' offsets: the table
// sorted by offset, and by record among blocks at the same offset.
#include "ordered_reads_fixture.h"
#include "record_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace engine {

namespace {

using namespace ordered_reads_test;

bool never()
{
    return false;
}

TEST(record_source, records_are_sorted_by_offset_and_by_record_among_ties)
{
    // Enough records for the sort to take threads where the run has them.
    std::minstd_rand random(12);
    std::vector<block> blocks;
    for (int i = 0; i < 600'000; ++i) {
        // Offsets that share their low or their high 16 bits, and repeats.
        const std::uint32_t high = static_cast<std::uint32_t>(random() % 8) << 16;
        const std::uint32_t low = static_cast<std::uint32_t>(random() % 4) * 0x4000U;
        blocks.emplace_back(i % 7 == 0 ? 0xFFFFFFFFU : high | low, static_cast<std::uint16_t>(i));
    }
    const scratch_file table_file(table_bytes(blocks));
    const std::string table_name = table_file.path.string();
    record_file table;
    ASSERT_EQ(open_record_file(table_name.c_str(), table), record_open_status::opened);
    std::vector<std::size_t> expected(blocks.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        expected[i] = i;
    std::stable_sort(expected.begin(), expected.end(), [&](std::size_t a, std::size_t b) {
        return blocks[a].first < blocks[b].first;
    });
    std::uint64_t expected_end = 0;  // past 4 GiB: blocks at 2^32 - 1
    for (const block& each : blocks) {
        if (each.second != 0)
            expected_end = std::max(expected_end, std::uint64_t{each.first} + each.second);
    }
    for (const unsigned jobs : {1U, 4U}) {
        std::vector<sorted_record> sorted(blocks.size());
        const table_read read = sort_records(table, sorted.data(), sorted.size(), jobs, never);
        ASSERT_EQ(read.failure.status, record_read_status::complete);
        ASSERT_EQ(read.records, blocks.size());
        ASSERT_EQ(read.end, expected_end);
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            ASSERT_EQ(sorted_index(sorted[i]), expected[i]) << i << ", jobs " << jobs;
            ASSERT_EQ(sorted[i].offset, blocks[expected[i]].first) << i;
            ASSERT_EQ(sorted[i].length, blocks[expected[i]].second) << i;
        }
    }
    table.close();
}

TEST(record_source, a_table_that_ends_early_is_sorted_as_far_as_it_could_be_read)
{
    // Out of order, then cut short after it was opened: the sort takes the
    // records of the chunks read whole and tells where the table ended.
    std::vector<block> blocks;
    for (std::uint32_t i = 0; i < 3000; ++i)
        blocks.emplace_back((3000 - i) * 16, 16);
    const scratch_file table_file(table_bytes(blocks));
    const std::string table_name = table_file.path.string();
    record_file table;
    ASSERT_EQ(open_record_file(table_name.c_str(), table), record_open_status::opened);
    std::filesystem::resize_file(table_file.path, 2100 * table_record_size);
    std::vector<sorted_record> sorted(blocks.size());
    const table_read read = sort_records(table, sorted.data(), sorted.size(), 1, never);
    EXPECT_EQ(read.failure.status, record_read_status::ended_early);
    EXPECT_EQ(read.failure.record, 2100U);
    ASSERT_EQ(read.records, record_chunk_records);
    EXPECT_EQ(read.end, 3000U * 16 + 16);
    for (std::size_t i = 0; i < read.records; ++i)
        ASSERT_EQ(sorted_index(sorted[i]), read.records - 1 - i) << i;
    // Interrupted, it reads nothing more and sorts nothing.
    const table_read given_up =
        sort_records(table, sorted.data(), sorted.size(), 1, [] { return true; });
    EXPECT_TRUE(given_up.interrupted);
    EXPECT_EQ(given_up.records, 0U);
    table.close();
}

}  // namespace

}  // namespace engine
