// One run of the tool: size the block table, then hash every block it lists
// into a new hash table.
#pragma once

#include "cli/options.h"
#include "cli/output_operand.h"

#include <string>

namespace builder {

struct hash_table_files {
    const char* table = "table.dat";   // block table, read
    const char* image = "iso.dat";     // disc image, read
    const char* output = "final.dat";  // hash table, written
    // The file that output leads to through its symbolic links: the one
    // replaced (see check_output_operand).
    std::string output_target;
    // What an existing output must hold to be replaced: a hash table where
    // it was named and not forced, else anything.
    cli::content_kind replaces = cli::content_kind::data;
    unsigned digests = 0;  // --digests: the whole image's (an image_digest_bit set)
};

// Looks at what the output names before anything is printed or opened:
// follows its links to the file to replace, and refuses what
// cli::check_output_operand refuses, the image and the block table, on
// standard error; only_hash_tables refuses too a file that holds anything
// but a hash table. Gives false when refused.
bool check_output_operand(hash_table_files& files, bool only_hash_tables);

// The exit statuses of a run.
enum class build_outcome {
    written = 0,
    failed = 1,
    // Something other than a file took the hash table's place during the
    // run: it was not replaced, and the new one is left beside it.
    target_changed = 2,
    // Written, but not all that was asked was told: the whole image's
    // digests are unknown (part of it could not be read), or (for the exit
    // status alone) standard output could not take the lines after the hash
    // table was in place.
    written_not_all_told = 3,
};

// Prints the size lines and "Open ISO" as it goes, and one error line when
// it fails; the digests asked for once the hash table is in place. On failure an existing output
// file is left as it was. A failed run over a pipe reads it to its end, so that its writer can
// finish.
build_outcome build_hash_table(const hash_table_files& files, const cli::common_settings& common);

}  // namespace builder
