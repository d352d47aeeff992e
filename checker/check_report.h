// quorvel-check's answer, through one of two sinks chosen once for the
// check: lines for a person (line_answers), where runs of consecutive
// records that fail alike fold into one line and after a number of lines
// the rest are only counted, so that the answer stays readable whatever the
// damage; or JSON Lines for a program (json_answers, check_json.h), an
// object for each failing record and one for the summary. Both kinds of
// check answer through it: with a hash table its records, then the whole
// image's part; with --images that part alone for each image, then the
// games.
//
// The image is held by its name as given ("-"), and each sink names it its
// own way: the lines as cli::shown_image_name does ("standard input",
// escaped), JSON and the digest lines as given, in their own escapes.
#pragma once

#include "check_options.h"
#include "engine/image_digests.h"
#include "engine/records.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace checker {

enum class record_problem {
    none,
    not_a_hash_record,
    entry_differs,  // from the block table's
    past_end,
    unreadable,  // with the system's error
    digest_differs,
    partial_record,  // the hash table's last bytes, too few for a record
};

inline constexpr std::size_t record_problem_kinds =
    static_cast<std::size_t>(record_problem::partial_record) + 1;

// Consecutive records that fail alike, to be listed on one line.
struct failure_run {
    record_problem problem = record_problem::none;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    engine::block_entry entry{};     // of the first record
    engine::block_entry expected{};  // for entry_differs: the block table's entry of the first
    int error = 0;                   // for unreadable: the system's error, the same for all
};

struct check_summary;
struct failure_list;
struct game_finding;
struct image_verdict;

// Where a sink's lines go: standard output (standard_output_lines), or a
// test's own.
struct line_output {
    void (*write)(void* context, const std::string& line) = nullptr;
    void* context = nullptr;
};

line_output standard_output_lines();

void write_line(const line_output& output, const std::string& line);

// The whole image's part of an answer, alike with a hash table and without.
struct image_answer {
    const char* image = nullptr;  // as given ("-")
    std::int64_t size = -1;       // -1 where it can't be told
    // Its digests, where any were computed (--digests, --dat), and those of
    // them --digests prints.
    const engine::image_digests* digests = nullptr;
    unsigned digests_shown = 0;
    const image_verdict* verdict = nullptr;  // --dat, or null
};

// How one kind of answer says each part of it.
struct answer_sink {
    // A failing record, once counted, in record order.
    void (*failure)(failure_list& list, const failure_run& failure);
    // What the sink holds back, once the run has ended.
    void (*flush)(failure_list& list);
    // After the last whole record: the hash table's partial record, if it
    // has one (bytes > 0), and what was not listed.
    void (*records_end)(failure_list& list, std::uint64_t index, std::uint64_t bytes);
    // The records' summary, then the whole image's part.
    void (*summary)(const failure_list& list, const check_summary& summary);
    // --images: the answer for one image, the whole image's part alone.
    void (*image_summary)(const line_output& output, const image_answer& answer);
    // --images: a game that any image matched a file of.
    void (*game)(const line_output& output, const game_finding& game);
    // A check, or an image's turn, that ended in trouble, which standard
    // error has told: the lines say no more; JSON says it again, so that a
    // batch that collects the objects misses no image.
    void (*trouble)(const line_output& output, const char* image, const std::string& problem);
};

extern const answer_sink line_answers;

// The sink the check answers through, chosen once: JSON Lines (--json,
// json_answers) or lines.
const answer_sink& answer_sink_for(const check_options& options);

struct failure_list {
    const answer_sink* sink = &line_answers;
    line_output output = standard_output_lines();
    const char* image = nullptr;        // as given ("-")
    const char* block_table = nullptr;  // --table, or null
    bool list_all = false;              // lines: one for every failing record, folding none
    std::int64_t image_size = -1;       // as it was last told; -1 where it can't be told
    std::uint64_t failed = 0;
    std::array<std::uint64_t, record_problem_kinds> counts{};  // failed, by record_problem
    failure_run pending;
    std::uint64_t lines = 0;     // lines that listed failing records
    std::uint64_t unlisted = 0;  // failing records past the limit of lines
};

void write_line(const failure_list& list, const std::string& line);

// What the summary says, as lines or as JSON.
struct check_summary {
    const char* hash_table = nullptr;
    bool hash_table_named = false;      // given on the command line, so named in the line
    const char* block_table = nullptr;  // null without --table
    std::uint64_t records = 0;          // whole records of the hash table
    std::uint64_t checked = 0;          // with a partial record
    std::uint64_t failed = 0;
    std::array<std::uint64_t, record_problem_kinds> counts{};  // failed, by record_problem
    std::int64_t block_table_records = -1;                     // without --table: -1
    std::uint64_t bytes_beyond_blocks = 0;                     // after the end of the last block
    std::uint64_t bytes_in_no_block = 0;                       // anywhere, those beyond included
    bool all_match = false;                                    // of the records
    image_answer whole;  // the image's name and size, its digests and the verdict
};

// Whether --table found a record count that differs from the hash table's.
inline bool record_counts_differ(const check_summary& summary)
{
    return summary.block_table_records >= 0 &&
           static_cast<std::uint64_t>(summary.block_table_records) != summary.records;
}

// Counts a failing record and hands it to the list's sink. error is the
// system's, for unreadable.
void note_failure(failure_list& list, std::uint64_t index, record_problem problem,
                  const engine::block_entry& entry, const engine::block_entry& expected,
                  int error = 0);
// Counts the hash table's partial record of bytes (if any) and hands the
// end of the records to the sink.
void end_records(failure_list& list, std::uint64_t index, std::uint64_t bytes);

}  // namespace checker
