// The command line of quorvel, read as quorvel-check's is:
//   quorvel [OPTION]... [HASH_TABLE [IMAGE]]
#pragma once

#include "build_hash_table.h"
#include "progress.h"

struct builder_options {
    hash_table_files files;
    progress_mode progress = progress_mode::automatic;
    unsigned jobs = 0;  // hashing threads; 0: one for each usable CPU
};

enum class builder_action { build, show_help, show_version, bad_usage };

// Bad usage is reported on standard error before it returns.
builder_action read_builder_options(int argc, char** argv, builder_options& options);

void print_builder_usage();
void print_builder_version();
