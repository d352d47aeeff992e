// The command line of quorvel, read as quorvel-check's is:
//   quorvel [OPTION]... [HASH_TABLE [IMAGE]]
#pragma once

#include "build_hash_table.h"
#include "cli/options.h"

namespace builder {

struct build_options {
    hash_table_files files;
    cli::common_settings common;  // progress, jobs
    bool force = false;           // -f: a named HASH_TABLE replaced whatever it holds
    bool quiet = false;           // -q: nothing but errors, on standard error
};

// Reads the command line and looks at the output it names (see
// accept_hash_table_output); bad usage is reported on standard error before it
// returns.
cli::line_action read_build_options(int argc, char** argv, build_options& options);

extern const cli::help_text build_help;

}  // namespace builder
