// quorvel-check: checks an image against the hash table that quorvel built
// for it. Writes no file.
#include "check_hash_table.h"
#include "check_options.h"
#include "check_report.h"
#include "pipeline.h"
#include "platform.h"

#include <cstdlib>
#include <new>

int main(int argc, char** argv)
{
    prepare_standard_streams();
    // File names as UTF-8, whatever the system hands over.
    char** words = utf8_arguments(argc, argv);

    check_options options;
    int status = 0;
    switch (parse_check_options(argc, words, options)) {
    case options_action::show_help:
        print_check_usage();
        status = flush_check_output() ? 0 : 2;
        break;
    case options_action::show_version:
        print_check_version();
        status = flush_check_output() ? 0 : 2;
        break;
    case options_action::bad_usage:
        status = 2;
        break;
    case options_action::check:
        // As checkers do, it may die by SIGPIPE under "| head".
        install_interrupt_handlers(false);
        // As in quorvel, an allocation that fails inside the standard library
        // ends the check as trouble, not as an abort.
        try {
            status = static_cast<int>(check_hash_table(options));
        } catch (const std::bad_alloc&) {
            report_trouble("not enough memory to go on");
            status = 2;
        }
        break;
    }
    // As for quorvel: an interrupted check ends by its signal, and a worker
    // blocked in a read must not keep the process.
    end_by_interrupt();
    if (workers_left_running())
        std::_Exit(status);
    return status;
}
