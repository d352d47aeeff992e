// The shape of both programs' main: the arguments as UTF-8, the options
// read, --help and --version answered, interrupts taken over for the run,
// an allocation that throws turned into a failure, and the exit status.
#pragma once

#include "cli/options.h"
#include "platform/interrupts.h"

#include <new>

namespace cli {

// How a run ended.
struct run_end {
    int status = 0;
    // Its result is in place (final.dat replaced): an interrupt that came
    // since then no longer ends it by its signal.
    bool committed = false;
};

template <typename options_type> struct program {
    const char* name;
    help_text help;
    // Whether a closed pipe fails a write (quorvel) or ends the process, as
    // it ends a checker under "| head" (quorvel-check).
    bool broken_pipes_fail_writes;
    // Reads the command line; reports bad usage itself.
    line_action (*read_options)(int argc, char** argv, options_type& options);
    run_end (*run)(const options_type& options);
    // Reports that memory ran out, naming the run it ended, and gives the
    // exit status for it.
    int (*out_of_memory)(const options_type& options);
};

// What every program does before it reads its options; gives its
// arguments as UTF-8.
char** start_program(int& argc, char** argv, const char* name);
void print_help(const char* name, const help_text& help);
// "quorvel (quorvel) 1.0.0" (quorvel-check: "quorvel-check (quorvel) 1.0.0")
// and the SHA-1 library.
void print_version(const char* name);
// The status of a run that only printed: 0, or 2 where standard output
// could not take it.
int printed_status();
// The status of bad usage, 2, once its line is on standard error: where any
// word of the command line is "-", standard input is read to its end first
// (see drain_standard_input), so that what writes it ("tee copy.iso |")
// finishes all the same.
int bad_usage_status(int argc, char** argv);
// Ends an interrupted run by its interrupt, unless it was committed, and
// leaves a worker still blocked in a read behind; gives the exit status.
int finish_program(const run_end& end);

template <typename options_type>
int run_program(int argc, char** argv, const program<options_type>& description)
{
    char** words = start_program(argc, argv, description.name);
    options_type options;
    switch (description.read_options(argc, words, options)) {
    case line_action::show_help:
        print_help(description.name, description.help);
        return printed_status();
    case line_action::show_version:
        print_version(description.name);
        return printed_status();
    case line_action::bad_usage:
        return bad_usage_status(argc, words);
    case line_action::run:
        break;
    }
    platform::install_interrupt_handlers(description.broken_pipes_fail_writes);
    run_end end;
    // The run allocates its buffers itself and reports a failure; a small
    // allocation inside the standard library can still throw when memory is
    // exhausted, and that too must end as a failure, not as an abort.
    try {
        end = description.run(options);
    } catch (const std::bad_alloc&) {
        end = {description.out_of_memory(options), false};
    }
    return finish_program(end);
}

}  // namespace cli
