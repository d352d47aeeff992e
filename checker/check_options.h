// The command line of quorvel-check:
//   quorvel-check [OPTION]... [HASH_TABLE [IMAGE]]
#pragma once

#include "progress.h"

struct check_options {
    const char* hash_table = "final.dat";
    const char* image = "iso.dat";
    const char* block_table = nullptr;  // --table: also compare the entries with it
    bool quiet = false;                 // --quiet: the exit status says it all
    bool list_all = false;              // --all: a line for every failing record
    bool hash_table_named = false;      // given as an operand, so named in the summary
    unsigned jobs = 0;                  // --jobs: hashing threads; 0: one for each usable CPU
    progress_mode progress = progress_mode::automatic;
};

enum class options_action { check, show_help, show_version, bad_usage };

// Bad usage is reported on standard error before it returns.
options_action parse_check_options(int argc, char** argv, check_options& options);

void print_check_usage();
void print_check_version();
