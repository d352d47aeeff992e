// quorvel-check's lines for failing records: runs of consecutive records
// that fail alike folded into one line, and after a number of lines the
// rest only counted, so that the answer stays readable whatever the damage.
#pragma once

#include "records.h"

#include <cstdint>

namespace checker {

enum class record_problem {
    none,
    not_a_hash_record,
    entry_differs,  // from the block table's
    past_end,
    digest_differs,
};

// Consecutive records that fail alike, to be listed on one line.
struct failure_run {
    record_problem problem = record_problem::none;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    block_entry entry{};     // of the first record
    block_entry expected{};  // for entry_differs: the block table's entry of the first
};

struct failure_list {
    const char* image = nullptr;        // names, as given
    const char* block_table = nullptr;  // --table, or null
    bool list_all = false;              // a line for every failing record, folding none
    std::int64_t image_size = -1;       // -1 where the image is no regular file
    std::uint64_t failed = 0;
    failure_run pending;
    std::uint64_t lines = 0;     // lines that listed failing records
    std::uint64_t unlisted = 0;  // failing records past the limit of lines
};

void note_failure(failure_list& list, std::uint64_t index, record_problem problem,
                  const block_entry& entry, const block_entry& expected);
// Lists the run of failures waiting, or counts it once the lines are used up.
void flush_failures(failure_list& list);
// The line on the failing records that were only counted, if any.
void report_unlisted(const failure_list& list);

}  // namespace checker
