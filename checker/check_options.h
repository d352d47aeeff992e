// The command line of quorvel-check:
//   quorvel-check [OPTION]... [HASH_TABLE [IMAGE]]
//   quorvel-check [OPTION]... --images IMAGE...
#pragma once

#include "cli/options.h"

#include <string>
#include <vector>

namespace checker {

struct check_options {
    const char* hash_table = "final.dat";
    const char* image = "iso.dat";
    const char* block_table = nullptr;  // --table: also compare the entries with it
    bool quiet = false;                 // --quiet: the exit status says it all
    bool list_all = false;              // --all: a line for every failing record
    bool hash_table_named = false;      // given as an operand, so named in the summary
    bool image_named = false;           // given as an operand, not iso.dat by default
    bool json = false;                  // --json: JSON Lines in place of the lines
    const char* mapfile = nullptr;      // --mapfile: written after the check
    std::string mapfile_target;         // the file that mapfile's links lead to
    bool force = false;                 // --force: MAP replaced whatever it holds
    unsigned digests = 0;               // --digests: the whole image's to print
    std::vector<const char*> dats;      // --dat, each time it is given
    bool images_alone = false;          // --images: the operands are images, no hash table
    std::vector<const char*> images;    // --images' operands, in order
    std::string command_line;           // the words after the program's name, for the mapfile
    cli::common_settings common;        // progress, jobs
};

// Reads the command line and looks at the mapfile it names (see
// cli::check_output_operand); bad usage is reported on standard error before
// it returns.
cli::line_action read_check_options(int argc, char** argv, check_options& options);

extern const cli::help_text check_help;

}  // namespace checker
