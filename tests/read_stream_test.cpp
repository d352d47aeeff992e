// The paths that read an image once from its start to its end, through the
// read-path interface: the stream's, here over a file read in order, and
// front to back, which reads a file with positioned reads and skips a long
// gap. The blocks are published SHA-1 test vectors, with a gap of megabytes
// between them; and random blocks of a random image, which every path must
// hash alike.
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

// The two ways of reading the image from its start, and what each says of
// its length once it has read to its end: a stream's length, and nothing for
// a file (which may have been skipped through).
struct front_path {
    const char* name;
    read_path_opener open;
    bool tells_length;
};
const front_path front_paths[] = {{"stream", open_stream_reads, true},
                                  {"front to back", open_front_to_back_reads, false}};

stream_run run_over_stream(const std::vector<block>& blocks, unsigned jobs, bool past_end_stops,
                           const front_path& path = front_paths[0])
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
                    EXPECT_EQ(batch.stream_length,
                              path.tells_length ? std::int64_t{image_size} : -1);
                }
                run.records.push_back({{block_offset(entry), block_length(entry)},
                                       batch.statuses[i],
                                       batch.digests[i]});
            }
            return true;
        },
        path.open, nullptr);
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
    for (const front_path& path : front_paths) {
        for (const unsigned jobs : {1U, 4U}) {
            const std::string what =
                std::string(path.name) + ", ascending, jobs " + std::to_string(jobs);
            const stream_run run = run_over_stream(blocks, jobs, false, path);
            EXPECT_EQ(run.result.end, pipeline_end::finished) << what;
            expect_results(blocks, run, what.c_str());
            EXPECT_TRUE(run.result.stream) << what;
            EXPECT_EQ(run.progress_total, far + 156) << what;  // the end of the last block
            if (path.tells_length) {
                // A file read as a stream is read to its end.
                EXPECT_EQ(run.result.stream_length, std::int64_t{image_size}) << what;
                EXPECT_EQ(run.progress_bytes, image_size) << what;
            } else {
                EXPECT_EQ(run.result.stream_length, -1) << what;
            }
        }
    }
}

TEST(stream_reads, blocks_in_any_other_order_are_sorted_and_handed_over_in_record_order)
{
    std::vector<block> blocks = ascending_blocks();
    std::shuffle(blocks.begin(), blocks.end(), std::minstd_rand(7));
    // The first reaches past the end last of all, as the stream is read.
    std::swap(blocks[0], *std::find(blocks.begin(), blocks.end(), past_end));
    for (const front_path& path : front_paths) {
        for (const unsigned jobs : {1U, 4U}) {
            const std::string what =
                std::string(path.name) + ", shuffled, jobs " + std::to_string(jobs);
            const stream_run run = run_over_stream(blocks, jobs, false, path);
            EXPECT_EQ(run.result.end, pipeline_end::finished) << what;
            expect_results(blocks, run, what.c_str());
        }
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
    for (const front_path& path : front_paths) {
        for (const std::vector<block>& blocks : {ascending_blocks(), shuffled}) {
            for (const unsigned jobs : {1U, 4U}) {
                const stream_run run = run_over_stream(blocks, jobs, true, path);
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

TEST(stream_reads, records_are_sorted_by_offset_and_by_record_among_ties)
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
    for (const unsigned jobs : {1U, 4U}) {
        std::vector<sorted_record> sorted(blocks.size());
        ASSERT_EQ(sort_records(table, sorted.data(), sorted.size(), jobs).status,
                  record_read_status::complete);
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            ASSERT_EQ(sorted_index(sorted[i]), expected[i]) << i << ", jobs " << jobs;
            ASSERT_EQ(sorted[i].offset, blocks[expected[i]].first) << i;
            ASSERT_EQ(sorted[i].length, blocks[expected[i]].second) << i;
        }
    }
    table.close();
}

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
TEST(stream_reads, every_path_gives_the_blocks_of_a_table_in_order_the_same_results)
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
