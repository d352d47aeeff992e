// The stream read path through the read-path interface: an image read once
// from its start to its end, here a file read in order, whose blocks are
// published SHA-1 test vectors, with a gap of megabytes between them.
#include "engine/pipeline.h"
#include "engine/sha1.h"
#include "platform/files.h"
#include "read_path.h"
#include "scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace engine {

namespace {

const std::string second_message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string third_message = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
                                  "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
const block_digest empty_digest = {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
                                   0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09};
const block_digest abc_digest = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                 0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
const block_digest second_digest = {0x84, 0x98, 0x3e, 0x44, 0x1c, 0x3b, 0xd2, 0x6e, 0xba, 0xae,
                                    0x4a, 0xa1, 0xf9, 0x51, 0x29, 0xe5, 0xe5, 0x46, 0x70, 0xf1};
const block_digest third_digest = {0xa4, 0x9b, 0x24, 0x46, 0xa0, 0x2c, 0x64, 0x5b, 0xf4, 0x19,
                                   0xf9, 0x95, 0xb6, 0x70, 0x91, 0x25, 0x3a, 0x04, 0xa2, 0x59};

// The image: "abc" at 0, the second message at 3 (it starts with "abc"
// too), filler up to far, the third message there (which starts with
// "abc" as well), and the image's end right after it.
constexpr std::uint32_t far = 3 << 20;
constexpr std::uint64_t image_size = far + 112;

using block = std::pair<std::uint32_t, std::uint16_t>;

// Blocks of the image, and what each gives.
const block abc{0, 3};
const block abc_in_second{3, 3};
const block second{3, 56};
const block abc_in_third{far, 3};
const block third{far, 112};
const block empty_far{0xFFFFFFFF, 0};
const block reaches_past_end{far + 100, 56};
const block past_end{far + 112, 1};

const std::map<block, block_digest> digests = {
    {abc, abc_digest},           {abc_in_second, abc_digest}, {second, second_digest},
    {abc_in_third, abc_digest},  {third, third_digest},       {empty_far, empty_digest},
    {block{5, 0}, empty_digest},
};

struct scratch_file {
    std::filesystem::path path;

    explicit scratch_file(const std::string& bytes)
    {
        path = std::filesystem::temp_directory_path() /
               ("quorvel-stream-test-" + std::to_string(std::random_device{}()));
        std::ofstream(path, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    scratch_file(const scratch_file&) = delete;
    scratch_file& operator=(const scratch_file&) = delete;
    ~scratch_file() { std::filesystem::remove(path); }
};

std::string image_bytes()
{
    std::string image = "abc" + second_message;
    image.resize(far, 'x');
    return image + third_message;
}

std::string table_bytes(const std::vector<block>& blocks)
{
    std::string table;
    for (const auto& [offset, length] : blocks) {
        std::string record(table_record_size, '\0');
        for (int k = 0; k < 4; ++k)
            record[static_cast<std::size_t>(k)] = static_cast<char>(offset >> (8 * k));
        record[4] = static_cast<char>(length);
        record[5] = static_cast<char>(length >> 8);
        table += record;
    }
    return table;
}

// What the consumer was given, record by record.
struct seen_record {
    block entry;
    block_status status;
    block_digest digest;
};

struct stream_run {
    pipeline_result result;
    std::vector<seen_record> records;
    std::uint64_t progress_total = 0;
    std::uint64_t progress_bytes = 0;  // the most told
};

stream_run run_over_stream(const std::vector<block>& blocks, unsigned jobs, bool past_end_stops)
{
    // Some libraries must be readied first (OpenSSL's, PSA Crypto, Windows').
    EXPECT_TRUE(prepare_sha1());
    const scratch_file table_file(table_bytes(blocks));
    const scratch_file image_file(image_bytes());
    const std::string table_name = table_file.path.string();
    const std::string image_name = image_file.path.string();
    record_file table;
    EXPECT_EQ(open_record_file(table_name.c_str(), table), record_open_status::opened);
    platform::system_file image;
    EXPECT_EQ(platform::open_for_reading(image_name.c_str(), image), platform::open_status::opened);
    stream_run run;
    pipeline_settings settings;
    settings.jobs = jobs;
    settings.past_end_stops = past_end_stops;
    settings.progress_context = &run;
    settings.progress = [](void* context, const run_progress& done) {
        auto& at = *static_cast<stream_run*>(context);
        at.progress_total = done.total;
        at.progress_bytes = std::max(at.progress_bytes, done.bytes);
    };
    run.result = hash_blocks_in_offset_order(
        table, &image, settings,
        [&](const hashed_batch& batch) {
            for (std::size_t i = 0; i < batch.count; ++i) {
                const block_entry entry =
                    block_entry_from_record(batch.records + i * batch.record_size);
                EXPECT_EQ(batch.first_record + i, run.records.size());
                // Past the end is known once the end has been read.
                if (batch.statuses[i] == block_status::past_end) {
                    EXPECT_EQ(batch.stream_length, std::int64_t{image_size});
                }
                run.records.push_back({{block_offset(entry), block_length(entry)},
                                       batch.statuses[i],
                                       batch.digests[i]});
            }
            return true;
        },
        open_stream_reads, nullptr);
    table.close();
    return run;
}

// Checks each record against what its block gives: the first 16 bytes of
// its digest, or past_end.
void expect_results(const std::vector<block>& blocks, const stream_run& run, const char* what)
{
    ASSERT_EQ(run.records.size(), blocks.size()) << what;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const seen_record& seen = run.records[i];
        ASSERT_EQ(seen.entry, blocks[i]) << what << ", record " << i;
        const auto known = digests.find(blocks[i]);
        if (known == digests.end()) {
            EXPECT_EQ(seen.status, block_status::past_end) << what << ", record " << i;
            continue;
        }
        ASSERT_EQ(seen.status, block_status::hashed) << what << ", record " << i;
        EXPECT_TRUE(std::equal(seen.digest.begin(), seen.digest.begin() + stored_digest_size,
                               known->second.begin()))
            << what << ", record " << i;
    }
}

// Blocks in ascending order, overlapping and repeated, over several batches,
// with a gap of megabytes and blocks past the stream's end; and the same
// blocks shuffled.
std::vector<block> ascending_blocks()
{
    std::vector<block> blocks = {abc, abc, block{5, 0}};
    for (int i = 0; i < 3000; ++i) {
        blocks.push_back(abc_in_second);
        blocks.push_back(second);
    }
    blocks.push_back(empty_far);  // empty: in order anywhere
    for (int i = 0; i < 2000; ++i) {
        blocks.push_back(i % 2 == 0 ? third : abc_in_third);
        blocks.push_back(third);
    }
    blocks.push_back(reaches_past_end);
    blocks.push_back(past_end);
    return blocks;
}

TEST(stream_reads, blocks_in_ascending_order_with_overlaps_and_repeats)
{
    const std::vector<block> blocks = ascending_blocks();
    for (const unsigned jobs : {1U, 4U}) {
        const stream_run run = run_over_stream(blocks, jobs, false);
        EXPECT_EQ(run.result.end, pipeline_end::finished) << jobs;
        expect_results(blocks, run, jobs == 1 ? "ascending, one thread" : "ascending, 4 workers");
        // A file read as a stream is read to its end.
        EXPECT_TRUE(run.result.stream);
        EXPECT_EQ(run.result.stream_length, std::int64_t{image_size});
        EXPECT_EQ(run.progress_total, far + 156);  // the end of the last block
        EXPECT_EQ(run.progress_bytes, image_size);
    }
}

TEST(stream_reads, blocks_in_any_other_order_are_sorted_and_handed_over_in_record_order)
{
    std::vector<block> blocks = ascending_blocks();
    std::shuffle(blocks.begin(), blocks.end(), std::minstd_rand(7));
    // The first reaches past the end last of all, as the stream is read.
    std::swap(blocks[0], *std::find(blocks.begin(), blocks.end(), past_end));
    for (const unsigned jobs : {1U, 4U}) {
        const stream_run run = run_over_stream(blocks, jobs, false);
        EXPECT_EQ(run.result.end, pipeline_end::finished) << jobs;
        expect_results(blocks, run, jobs == 1 ? "shuffled, one thread" : "shuffled, 4 workers");
        EXPECT_EQ(run.result.stream_length, std::int64_t{image_size});
    }
}

TEST(stream_reads, a_block_past_the_end_of_the_stream_ends_a_run_at_the_lowest_such_record)
{
    std::vector<block> shuffled = ascending_blocks();
    std::shuffle(shuffled.begin(), shuffled.end(), std::minstd_rand(8));
    const auto lowest = [](const std::vector<block>& blocks) {
        return static_cast<std::uint64_t>(
            std::find_if(blocks.begin(), blocks.end(),
                         [](const block& b) { return b == reaches_past_end || b == past_end; }) -
            blocks.begin());
    };
    for (const std::vector<block>& blocks : {ascending_blocks(), shuffled}) {
        for (const unsigned jobs : {1U, 4U}) {
            const stream_run run = run_over_stream(blocks, jobs, true);
            const std::uint64_t failing = lowest(blocks);
            ASSERT_EQ(run.result.end, pipeline_end::block_failed) << jobs;
            EXPECT_EQ(run.result.record, failing) << jobs;
            EXPECT_EQ(run.result.status, block_status::past_end) << jobs;
            EXPECT_EQ(block_offset(run.result.entry), blocks[failing].first) << jobs;
            // Every record before it was handed over, as from a file.
            const std::vector<block> before(blocks.begin(),
                                            blocks.begin() + static_cast<std::ptrdiff_t>(failing));
            expect_results(before, run, "before the block past the end");
        }
    }
}

}  // namespace

}  // namespace engine
