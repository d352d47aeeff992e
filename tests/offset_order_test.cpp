// A run in the order of the blocks' offsets, through each path that needs
// it: a table in any other order is sorted, hashed in offset order and
// handed to the consumer in record order, and a block past the image's end
// ends the run at the lowest such record, as from a file in table order.
#include "ordered_reads_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace engine {

namespace {

using namespace ordered_reads_test;

TEST(offset_order, blocks_in_any_other_order_are_sorted_and_handed_over_in_record_order)
{
    std::vector<block> blocks = ascending_blocks();
    std::shuffle(blocks.begin(), blocks.end(), std::minstd_rand(7));
    // The first reaches past the end last of all, as the image is read.
    std::swap(blocks[0], *std::find(blocks.begin(), blocks.end(), past_end));
    for (const front_path& path : front_paths) {
        for (const unsigned jobs : {1U, 4U}) {
            expect_every_record(blocks, jobs, path,
                                std::string(path.name) + ", shuffled, jobs " +
                                    std::to_string(jobs));
        }
    }
}

TEST(offset_order, a_block_past_the_end_of_the_image_ends_a_run_at_the_lowest_such_record)
{
    std::vector<block> shuffled = ascending_blocks();
    std::shuffle(shuffled.begin(), shuffled.end(), std::minstd_rand(8));
    const auto lowest = [](const std::vector<block>& blocks) {
        return static_cast<std::uint64_t>(
            std::find_if(blocks.begin(), blocks.end(),
                         [](const block& b) { return b == reaches_past_end || b == past_end; }) -
            blocks.begin());
    };
    for (const front_path& path : front_paths) {
        for (const std::vector<block>& blocks : {ascending_blocks(), shuffled}) {
            for (const unsigned jobs : {1U, 4U}) {
                const ordered_run run = run_over_image(blocks, jobs, true, path);
                const std::uint64_t failing = lowest(blocks);
                ASSERT_EQ(run.result.end, pipeline_end::block_failed) << path.name << jobs;
                EXPECT_EQ(run.result.record, failing) << path.name << jobs;
                EXPECT_EQ(run.result.status, block_status::past_end) << path.name << jobs;
                EXPECT_EQ(block_offset(run.result.entry), blocks[failing].first) << jobs;
                // Every record before it was handed over, as from a file.
                const std::vector<block> before(
                    blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(failing));
                expect_results(before, run, "before the block past the end");
            }
        }
    }
}

}  // namespace

}  // namespace engine
