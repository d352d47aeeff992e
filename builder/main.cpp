// quorvel: writes the hash table of a block table and an image; with no
// arguments, "final.dat" for "table.dat" and "iso.dat" in the current folder.
#include "build_hash_table.h"
#include "console.h"
#include "options.h"
#include "pipeline.h"
#include "platform.h"

#include <cstdlib>
#include <new>

namespace {

// The run allocates its buffers itself and reports a failure; a small
// allocation inside the standard library can still throw when memory is
// exhausted, and that too must end as an error line, not as an abort.
bool build_or_report(const builder_options& options)
{
    try {
        return build_hash_table(options.files, options.progress, options.jobs);
    } catch (const std::bad_alloc&) {
        report_error("Not enough memory to go on");
        return false;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    prepare_standard_streams();
    // File names as UTF-8, whatever the system hands over.
    char** words = utf8_arguments(argc, argv);

    builder_options options;
    switch (read_builder_options(argc, words, options)) {
    case builder_action::show_help:
        print_builder_usage();
        return flush_console() ? 0 : 2;
    case builder_action::show_version:
        print_builder_version();
        return flush_console() ? 0 : 2;
    case builder_action::bad_usage:
        return 2;
    case builder_action::build:
        break;
    }
    if (!check_output_operand(options.files))
        return 2;

    install_interrupt_handlers(true);
    print_banner();
    const bool built = build_or_report(options);
    const bool printed = flush_console();
    const int status = built && printed ? 0 : 1;
    // The temporary file is gone and the console flushed by now: an
    // interrupted run ends by its signal, as shells expect. Once final.dat
    // is replaced the run has succeeded, whatever came during the rename.
    if (!built)
        end_by_interrupt();
    // A worker blocked in a read (a device that never answers) must not keep
    // the process alive, nor run while exit() tears the libraries down.
    if (workers_left_running())
        std::_Exit(status);
    return status;
}
