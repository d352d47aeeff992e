// quorvel: writes the hash table of a block table and an image; with no
// arguments, "final.dat" for "table.dat" and "iso.dat" in the current folder.
#include "build_hash_table.h"
#include "build_options.h"
#include "build_report.h"
#include "cli/program.h"
#include "cli/report.h"

namespace {

cli::run_end build(const builder::build_options& options)
{
    cli::set_quiet(options.quiet);
    builder::print_banner();
    const builder::build_outcome outcome = builder::build_hash_table(options.files, options.common);
    const bool printed = cli::flush_standard_output();
    // Once the hash table is in place the run has succeeded, but for the
    // digests asked for where they are unknown.
    const bool complete = outcome == builder::build_outcome::written;
    const bool built = complete || outcome == builder::build_outcome::written_digests_unknown;
    return {complete && printed ? 0 : built ? 1 : static_cast<int>(outcome), built};
}

int out_of_memory()
{
    cli::print_error_line("Not enough memory to go on");
    (void)cli::flush_standard_output();
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    // A closed pipe or a file-size limit must fail a write, with its reason,
    // rather than kill the run before it cleans up.
    const cli::program<builder::build_options> quorvel{
        "quorvel", builder::build_help, true, builder::read_build_options, build, out_of_memory};
    return cli::run_program(argc, argv, quorvel);
}
