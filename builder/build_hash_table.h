// One run of the tool: size the block table, then hash every block it lists
// into a new hash table.
#pragma once

#include "progress.h"

struct hash_table_files {
    const char* table = "table.dat";   // block table, read
    const char* image = "iso.dat";     // disc image, read
    const char* output = "final.dat";  // hash table, written
};

// Prints the size lines and "Open ISO" as it goes, and one error line when
// it fails. On failure an existing output file is left as it was.
bool build_hash_table(const hash_table_files& files, progress_mode progress);
