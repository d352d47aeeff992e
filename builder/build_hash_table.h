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
    // replaced (see accept_hash_table_output).
    std::string output_target;
    // What an existing output must hold to be replaced: a hash table where
    // it was named and not forced, else anything.
    cli::content_kind replaces = cli::content_kind::data;
    unsigned digests = 0;  // --digests: the whole image's (an image_digest_bit set)
};

// Sets where the hash table goes before anything is printed or opened:
// what files.output may replace (only_hash_tables: a hash table, or an
// empty file; else anything) and, following its links, the file replaced
// (output_target). Refuses what cli::check_output_operand refuses, the
// image and the block table among its inputs, on standard error. Gives
// false when refused.
bool accept_hash_table_output(hash_table_files& files, bool only_hash_tables);

// How a run ended. A run that left the hash table as it was exits with the
// value (failed, target_changed); one that put it in place exits 0 where
// it was written and all its lines shown, else 3 (main.cpp).
enum class build_outcome {
    written = 0,
    failed = 1,
    // Something else took the hash table's place during the run: it was
    // not replaced, and the new one is left beside it.
    target_changed = 2,
    // Written, but the whole image's digests are unknown (part of it could
    // not be read).
    written_not_all_told = 3,
};

// Prints the size lines and "Open ISO" as it goes, and one error line when
// it fails; the digests asked for once the hash table is in place. On failure an existing output
// file is left as it was. A failed run over a pipe reads it to its end, so that its writer can
// finish.
build_outcome build_hash_table(const hash_table_files& files, const cli::common_settings& common);

}  // namespace builder
