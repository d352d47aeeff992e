// What the tests of the paths that read an image once from its start to its
// end share (read_stream_test.cpp, read_front_to_back_test.cpp,
// batch_placement_test.cpp, offset_order_test.cpp): an image of published
// SHA-1 test vectors with a gap of megabytes between them, tables of its
// blocks, and a run through either path in offset order, record by record.
#pragma once

#include "engine/pipeline.h"
#include "read_path.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace engine::ordered_reads_test {

// The image: "abc" at 0, the second message at 3 (it starts with "abc"
// too), filler up to far, the third message there (which starts with
// "abc" as well), and the image's end right after it.
inline constexpr std::uint32_t far = 3 << 20;
inline constexpr std::uint64_t image_size = far + 112;

using block = std::pair<std::uint32_t, std::uint16_t>;

// Blocks of the image.
inline constexpr block abc{0, 3};
inline constexpr block abc_in_second{3, 3};
inline constexpr block second{3, 56};
inline constexpr block abc_in_third{far, 3};
inline constexpr block third{far, 112};
inline constexpr block empty_far{0xFFFFFFFF, 0};
inline constexpr block reaches_past_end{far + 100, 56};
inline constexpr block past_end{far + 112, 1};

// What each block of the image gives (published vectors); any other lies
// past its end.
const std::map<block, block_digest>& vector_digests();

// A file in the temporary folder, removed with it.
struct scratch_file {
    std::filesystem::path path;

    explicit scratch_file(const std::string& bytes);
    scratch_file(const scratch_file&) = delete;
    scratch_file& operator=(const scratch_file&) = delete;
    ~scratch_file();
};

std::string image_bytes();
std::string table_bytes(const std::vector<block>& blocks);

// What the consumer was given, record by record.
struct seen_record {
    block entry;
    block_status status;
    block_digest digest;
};

struct ordered_run {
    pipeline_result result;
    std::vector<seen_record> records;
    std::uint64_t progress_total = 0;
    std::uint64_t progress_bytes = 0;  // the most told
};

// A way of reading the image from its start, and what it says of the
// image's length once it has read to its end: a stream's length, and
// nothing for a file (which may have been skipped through).
struct front_path {
    const char* name;
    read_path_opener open;
    bool tells_length;
};
inline constexpr front_path stream_path{"stream", open_stream_reads, true};
inline constexpr front_path front_to_back_path{"front to back", open_front_to_back_reads, false};
inline constexpr front_path front_paths[] = {stream_path, front_to_back_path};

// The blocks hashed from the image in offset order through path, on jobs
// threads.
ordered_run run_over_image(const std::vector<block>& blocks, unsigned jobs, bool past_end_stops,
                           const front_path& path);

// Checks each record against what its block gives: the first 16 bytes of
// its digest, or past_end.
void expect_results(const std::vector<block>& blocks, const ordered_run& run, const char* what);

// The blocks through path on jobs threads, past_end not stopping the run:
// checks that it finished, and each record's result (what names the run).
ordered_run expect_every_record(const std::vector<block>& blocks, unsigned jobs,
                                const front_path& path, const std::string& what);

// Blocks in ascending order, overlapping and repeated, over several batches,
// with a gap of megabytes and blocks past the image's end.
std::vector<block> ascending_blocks();

// The ascending blocks through path, on one thread and on four: each
// record's result, the progress, and the image's length as path tells it.
void expect_ascending_blocks_read(const front_path& path);

}  // namespace engine::ordered_reads_test
