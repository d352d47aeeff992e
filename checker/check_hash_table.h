// One run of quorvel-check: every record of a hash table checked against the
// image, and optionally against its block table.
#pragma once

#include "check_options.h"

namespace checker {

// The exit statuses, as for cmp: same, different, trouble; and a check that
// ran to its end and wrote its mapfile, but whose answer standard output
// could not take.
enum class check_outcome {
    all_match = 0,
    some_failed = 1,
    trouble = 2,
    mapfile_written_answer_lost = 3,
};

// Prints a line for each record that fails and a summary; writes no file
// but the mapfile that --mapfile asks for.
check_outcome check_hash_table(const check_options& options);

}  // namespace checker
