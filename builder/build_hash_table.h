// One run of the tool: size the block table, then hash every block it lists
// into a new hash table.
#pragma once

#include "cli/options.h"

#include <string>

namespace builder {

struct hash_table_files {
    const char* table = "table.dat";   // block table, read
    const char* image = "iso.dat";     // disc image, read
    const char* output = "final.dat";  // hash table, written
    // The file that output leads to through its symbolic links: the one
    // replaced (see check_output_operand).
    std::string output_target;
};

// Looks at what the output names before anything is printed or opened:
// follows its links to the file to replace, and refuses a folder, a device,
// a FIFO, a socket, the image or the block table as a usage error, on
// standard error. Gives false when refused.
bool check_output_operand(hash_table_files& files);

// Prints the size lines and "Open ISO" as it goes, and one error line when
// it fails. On failure an existing output file is left as it was.
bool build_hash_table(const hash_table_files& files, const cli::common_settings& common);

}  // namespace builder
