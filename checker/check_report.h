// quorvel-check's lines for failing records: runs of consecutive records
// that fail alike folded into one line, and after a number of lines the
// rest only counted, so that the answer stays readable whatever the damage;
// with --json, one object for each failing record instead (check_json.h).
#pragma once

#include "engine/records.h"

#include <array>
#include <cstddef>
#include <cstdint>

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

struct failure_list {
    const char* image = nullptr;        // names, as given
    const char* block_table = nullptr;  // --table, or null
    bool list_all = false;              // a line for every failing record, folding none
    bool json = false;                  // an object for every failing record
    std::int64_t image_size = -1;       // -1 where the image is no regular file
    std::uint64_t failed = 0;
    std::array<std::uint64_t, record_problem_kinds> counts{};  // failed, by record_problem
    failure_run pending;
    std::uint64_t lines = 0;     // lines that listed failing records
    std::uint64_t unlisted = 0;  // failing records past the limit of lines
};

// What the summary says, as lines or as JSON.
struct check_summary {
    const char* image = nullptr;  // names, as given
    const char* hash_table = nullptr;
    bool hash_table_named = false;      // given on the command line, so named in the line
    const char* block_table = nullptr;  // null without --table
    std::uint64_t records = 0;          // whole records of the hash table
    std::uint64_t checked = 0;          // with a partial record
    std::uint64_t failed = 0;
    std::array<std::uint64_t, record_problem_kinds> counts{};  // failed, by record_problem
    std::int64_t block_table_records = -1;                     // without --table: -1
    std::int64_t image_size = -1;           // -1 where the image is no regular file
    std::uint64_t bytes_beyond_blocks = 0;  // after the end of the last block
    std::uint64_t bytes_in_no_block = 0;    // anywhere, those beyond included
    bool all_match = false;
};

// Whether --table found a record count that differs from the hash table's.
inline bool record_counts_differ(const check_summary& summary)
{
    return summary.block_table_records >= 0 &&
           static_cast<std::uint64_t>(summary.block_table_records) != summary.records;
}

// The lines after the failing records: a count that differs from the block
// table's, the bytes of the image that no block covers, the summary line.
void print_summary(const check_summary& summary);

// Counts a failing record and lists it, or keeps it to be folded with the
// next. error is the system's, for unreadable.
void note_failure(failure_list& list, std::uint64_t index, record_problem problem,
                  const engine::block_entry& entry, const engine::block_entry& expected,
                  int error = 0);
// Lists the run of failures waiting, or counts it once the lines are used up.
void flush_failures(failure_list& list);
// Counts the hash table's partial record, as note_failure counts a record.
// Gives true where it is only counted, past the limit of lines; false
// where it is to be listed.
bool note_partial_record(failure_list& list);
// The line on the failing records that were only counted, if any.
void report_unlisted(const failure_list& list);

}  // namespace checker
