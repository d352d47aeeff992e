/*
 * Builds the image, its tables and the expected digests, and runs hash_blocks_in_offset_order over
 * them from real files. run_over_image writes both files, collects in an ordered_run what the
 * consumer and the progress hook are told, and returns it. expect_results then compares those
 * records with vector_digests, where a block that is not found is expected to lie past the image's
 * end. The remaining checks build on these two, up to expect_ascending_blocks_read, which also
 * looks at progress and stream length.
 */
#include "ordered_reads_fixture.h"

#include "engine/sha1.h"
#include "platform/files.h"
#include "scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace engine::ordered_reads_test {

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

// The progress hook: what the run counts up to, and the most it told.
void keep_progress(void* context, const run_progress& done)
{
    // The context is the ordered_run whose address run_over_image puts in the settings, so that
    // object must stay in place while the run lasts.
    auto& run = *static_cast<ordered_run*>(context);
    run.progress_total = done.total;
    // Keeps the maximum, so a smaller count told later does not lower it.
    run.progress_bytes = std::max(run.progress_bytes, done.bytes);
}

}  // namespace

const std::map<block, block_digest>& vector_digests()
{
    // The key is offset and length together, so "abc" has an entry for each of its three places.
    // Both empty blocks are listed too: empty_far starts beyond the image's end but needs no
    // bytes, so it counts as hashed.
    static const std::map<block, block_digest> digests = {
        {abc, abc_digest},           {abc_in_second, abc_digest}, {second, second_digest},
        {abc_in_third, abc_digest},  {third, third_digest},       {empty_far, empty_digest},
        {block{5, 0}, empty_digest},
    };
    return digests;
}

scratch_file::scratch_file(const std::string& bytes)
{
    path = std::filesystem::temp_directory_path() /
           ("quorvel-stream-test-" + std::to_string(std::random_device{}()));
    // The stream is a temporary, closed at the end of this statement, so the bytes are written out
    // before the file is opened by name.
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

scratch_file::~scratch_file()
{
    std::filesystem::remove(path);
}

std::string image_bytes()
{
    // The texts take 3 + 56 = 59 bytes; resize pads with 'x' up to far (3145728), and the 112
    // bytes of the third message bring the total to image_size.
    std::string image = "abc" + second_message;
    image.resize(far, 'x');
    return image + third_message;
}

std::string table_bytes(const std::vector<block>& blocks)
{
    std::string table;
    for (const auto& [offset, length] : blocks) {
        // The bytes after offset and length stay zero, so the stored digest is no guide to the
        // right answer; expect_results compares with vector_digests instead.
        std::string record(table_record_size, '\0');
        for (int k = 0; k < 4; ++k)
            record[static_cast<std::size_t>(k)] = static_cast<char>(offset >> (8 * k));
        record[4] = static_cast<char>(length);
        record[5] = static_cast<char>(length >> 8);
        table += record;
    }
    return table;
}

ordered_run run_over_image(const std::vector<block>& blocks, unsigned jobs, bool past_end_stops,
                           const front_path& path)
{
    // Some libraries must be readied first (OpenSSL's, PSA Crypto, Windows').
    EXPECT_TRUE(prepare_sha1());
    // Declared before the handles opened on them, the scratch files are destroyed after those
    // handles.
    const scratch_file table_file(table_bytes(blocks));
    const scratch_file image_file(image_bytes());
    const std::string table_name = table_file.path.string();
    const std::string image_name = image_file.path.string();
    record_file table;
    EXPECT_EQ(open_record_file(table_name.c_str(), table), record_open_status::opened);
    platform::system_file image;
    EXPECT_EQ(platform::open_for_reading(image_name.c_str(), image), platform::open_status::opened);
    ordered_run run;
    pipeline_settings settings;
    settings.jobs = jobs;
    settings.past_end_stops = past_end_stops;
    settings.progress = keep_progress;
    settings.progress_context = &run;
    run.result = hash_blocks_in_offset_order(
        table, &image, settings,
        [&](const hashed_batch& batch) {
            for (std::size_t i = 0; i < batch.count; ++i) {
                const block_entry entry =
                    block_entry_from_record(batch.records + i * batch.record_size);
                // Batches must arrive in record order without gaps or repeats: the next record's
                // index equals the number already collected.
                EXPECT_EQ(batch.first_record + i, run.records.size());
                // Past the end is known once the end has been read.
                if (batch.statuses[i] == block_status::past_end) {
                    EXPECT_EQ(batch.stream_length,
                              path.tells_length ? std::int64_t{image_size} : -1);
                }
                // Entry, status and digest are copied out, so the results do not depend on the
                // batch after the consumer returns.
                run.records.push_back({{block_offset(entry), block_length(entry)},
                                       batch.statuses[i],
                                       batch.digests[i]});
            }
            return true;
        },
        path.open, nullptr);
    // Closed here, before table_file's destructor removes the file on return.
    table.close();
    return run;
}

void expect_results(const std::vector<block>& blocks, const ordered_run& run, const char* what)
{
    // The loop indexes run.records by the blocks' positions, so a differing count has to end the
    // check here. An ASSERT leaves this function but not its caller.
    ASSERT_EQ(run.records.size(), blocks.size()) << what;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const seen_record& seen = run.records[i];
        ASSERT_EQ(seen.entry, blocks[i]) << what << ", record " << i;
        const auto known = vector_digests().find(blocks[i]);
        if (known == vector_digests().end()) {
            EXPECT_EQ(seen.status, block_status::past_end) << what << ", record " << i;
            continue;
        }
        ASSERT_EQ(seen.status, block_status::hashed) << what << ", record " << i;
        // The vectors are whole 20-byte SHA-1 digests, of which just the first stored_digest_size
        // bytes are compared.
        EXPECT_TRUE(std::equal(seen.digest.begin(), seen.digest.begin() + stored_digest_size,
                               known->second.begin()))
            << what << ", record " << i;
    }
}

std::vector<block> ascending_blocks()
{
    // The table comes to 10006 records: 3 here, 6000 and 4000 from the loops, empty_far between
    // them, and two at the end that reach past the image. Within each loop the offsets are all
    // equal, which still counts as ascending.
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

ordered_run expect_every_record(const std::vector<block>& blocks, unsigned jobs,
                                const front_path& path, const std::string& what)
{
    // With past_end_stops false, blocks past the end are reported as records of their own and the
    // run goes on to finish.
    ordered_run run = run_over_image(blocks, jobs, false, path);
    EXPECT_EQ(run.result.end, pipeline_end::finished) << what;
    expect_results(blocks, run, what.c_str());
    return run;
}

void expect_ascending_blocks_read(const front_path& path)
{
    const std::vector<block> blocks = ascending_blocks();
    for (const unsigned jobs : {1U, 4U}) {
        const std::string what =
            std::string(path.name) + ", ascending, jobs " + std::to_string(jobs);
        const ordered_run run = expect_every_record(blocks, jobs, path, what);
        EXPECT_TRUE(run.result.read_from_start) << what;
        // The furthest end belongs to reaches_past_end, 100 + 56 = 156 past far; past_end starts
        // later but ends at far + 113. The total thus exceeds image_size, which is far + 112, and
        // a stream's progress stops 44 bytes short of it.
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

}  // namespace engine::ordered_reads_test
