// quorvel: writes the hash table of a block table and an image; with no
// arguments, "final.dat" for "table.dat" and "iso.dat" in the current folder.
#include "build_hash_table.h"
#include "build_options.h"
#include "build_report.h"
#include "cli/image_operand.h"
#include "cli/program.h"
#include "cli/report.h"
#include "cli/shown_name.h"

namespace {

cli::run_end build(const builder::build_options& options)
{
    cli::set_quiet(options.quiet);
    builder::print_banner();
    const builder::build_outcome outcome = builder::build_hash_table(options.files, options.common);
    const bool printed = cli::flush_standard_output();
    // The status tells whether the hash table was replaced: 0 or 3 once it
    // is in place, 3 where the digests asked for are unknown or the lines
    // after it were lost.
    const bool complete = outcome == builder::build_outcome::written;
    const bool built = complete || outcome == builder::build_outcome::written_not_all_told;
    if (!built)
        return {static_cast<int>(outcome), false};
    return {complete && printed ? 0
                                : static_cast<int>(builder::build_outcome::written_not_all_told),
            true};
}

// Thrown from deep in a run, where no line named what was being read: the
// run's operands say it.
int out_of_memory(const builder::build_options& options)
{
    cli::print_error_line("Not enough memory to go on writing %s for %s from %s",
                          cli::shown_name(options.files.output).c_str(),
                          cli::shown_image_name(options.files.image).c_str(),
                          cli::shown_name(options.files.table).c_str());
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
