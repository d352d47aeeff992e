// The placement of a batch's blocks in the bytes read, through both paths
// that share it (the stream's, here over a file read in order, and front
// to back): random blocks of a random image, in tables whose batches take
// both ways of placing them, against positioned reads in table order,
// record by record.
#include "engine/pipeline.h"
#include "engine/sha1.h"
#include "ordered_reads_fixture.h"
#include "platform/files.h"
#include "read_path.h"
#include "scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace engine {

namespace {

using namespace ordered_reads_test;

// A consumer that keeps what it is given, record by record.
batch_consumer recorder(std::vector<seen_record>& seen)
{
    return [&seen](const hashed_batch& batch) {
        for (std::size_t i = 0; i < batch.count; ++i) {
            const block_entry entry =
                block_entry_from_record(batch.records + i * batch.record_size);
            seen.push_back(
                {{block_offset(entry), block_length(entry)}, batch.statuses[i], batch.digests[i]});
        }
        return true;
    };
}

// What a run in table order through positioned reads gives, record by
// record, for the same table and image: the answer every path must give.
std::vector<seen_record> run_in_table_order(record_file& table, const platform::system_file& image)
{
    std::vector<seen_record> seen;
    pipeline_settings settings;
    settings.jobs = 4;
    settings.past_end_stops = false;
    const auto positioned = [](const read_run& run, const read_sample&, void*, read_path& path) {
        return open_positioned_reads(run, false, path) == path_opening::opened;
    };
    const pipeline_result result =
        hash_blocks_through(table, &image, settings, recorder(seen), positioned, nullptr);
    EXPECT_EQ(result.end, pipeline_end::finished);
    return seen;
}

// Tables whose batches take both ways of placing blocks: those that lie
// close, read straight into the batch's buffer (dense random blocks, blocks
// end to end, blocks that overlap the batch before), and those spread wide,
// copied from the window (a block in every 3 MiB, over gaps that front to
// back skips); with empty blocks, and blocks past the image's end.
TEST(batch_placement, every_path_gives_the_blocks_of_a_table_in_order_the_same_results)
{
    EXPECT_TRUE(prepare_sha1());
    std::minstd_rand random(11);
    constexpr std::uint32_t size = 24 << 20;
    std::string image(size, '\0');
    for (char& byte : image)
        byte = static_cast<char>(random());
    const auto random_blocks = [&](std::size_t count, std::uint16_t most) {
        std::vector<block> blocks;
        for (std::size_t i = 0; i < count; ++i) {
            const auto length = static_cast<std::uint16_t>(random() % (most + 1U));
            blocks.emplace_back(static_cast<std::uint32_t>(random() % size), length);
        }
        return blocks;
    };
    std::vector<block> end_to_end;
    for (std::uint32_t offset = 0; offset + 2048 <= size; offset += 2048)
        end_to_end.emplace_back(offset, 2048);
    std::vector<block> wide;
    for (std::uint32_t offset = 5; offset < size; offset += 3 << 20)
        wide.emplace_back(offset, 4096);
    std::vector<block> mixed = random_blocks(20000, 64);
    const std::vector<block> large = random_blocks(3000, 65535);
    mixed.insert(mixed.end(), large.begin(), large.end());
    mixed.insert(mixed.end(), wide.begin(), wide.end());
    mixed.emplace_back(size - 10, 20);  // reaches past the end
    mixed.emplace_back(size + 4096, 0);
    std::shuffle(mixed.begin(), mixed.end(), random);
    const std::pair<const char*, std::vector<block>> tables[] = {
        {"64 B random", random_blocks(300000, 64)},
        {"up to 64 KiB random", large},
        {"end to end", end_to_end},
        {"wide apart", wide},
        {"mixed", mixed},
    };
    const scratch_file image_file(image);
    const std::string image_name = image_file.path.string();
    for (const auto& [what, blocks] : tables) {
        // Each run has an image of its own: a stream's reads move its file's offset.
        platform::system_file table_order_image;
        ASSERT_EQ(platform::open_for_reading(image_name.c_str(), table_order_image),
                  platform::open_status::opened);
        const scratch_file table_file(table_bytes(blocks));
        const std::string table_name = table_file.path.string();
        record_file table;
        ASSERT_EQ(open_record_file(table_name.c_str(), table), record_open_status::opened);
        const std::vector<seen_record> expected = run_in_table_order(table, table_order_image);
        ASSERT_EQ(expected.size(), blocks.size()) << what;
        for (const front_path& path : front_paths) {
            platform::system_file image_handle;
            ASSERT_EQ(platform::open_for_reading(image_name.c_str(), image_handle),
                      platform::open_status::opened);
            std::vector<seen_record> seen;
            pipeline_settings settings;
            settings.jobs = 4;
            settings.past_end_stops = false;
            const pipeline_result result = hash_blocks_in_offset_order(
                table, &image_handle, settings, recorder(seen), path.open, nullptr);
            EXPECT_EQ(result.end, pipeline_end::finished) << what << ", " << path.name;
            ASSERT_EQ(seen.size(), expected.size()) << what << ", " << path.name;
            for (std::size_t i = 0; i < seen.size(); ++i) {
                ASSERT_EQ(seen[i].entry, expected[i].entry)
                    << what << ", " << path.name << ", " << i;
                ASSERT_EQ(seen[i].status, expected[i].status)
                    << what << ", " << path.name << ", record " << i << " at "
                    << seen[i].entry.first << ", " << seen[i].entry.second << " bytes";
                if (seen[i].status == block_status::hashed) {
                    ASSERT_TRUE(std::equal(seen[i].digest.begin(),
                                           seen[i].digest.begin() + stored_digest_size,
                                           expected[i].digest.begin()))
                        << what << ", " << path.name << ", record " << i;
                }
            }
        }
        table.close();
    }
}

}  // namespace

}  // namespace engine
