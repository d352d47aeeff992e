/*
 * Turns the command line into a builder_options and an action, and words the usage and version
 * texts. read_command_line first matches the arguments against the known options;
 * read_builder_options then goes through those given and takes the file operands last. Help and
 * version are only returned as actions, so the caller has to print the text.
 */
#include "options.h"

#include "command_line.h"
#include "platform.h"
#include "sha1.h"

#include <cstdio>

namespace {

constexpr const char* program = "quorvel";

enum option_id { help, version, table, jobs, progress_on, progress_off };

// The id comes back in given.id and picks the case in read_builder_options, so a new option needs
// an id, a row here, a case there and a line in the usage text. The last column is true for the
// two options that take a value.
constexpr known_option known[] = {
    {help, "help", 'h', false},
    {version, "version", 'V', false},
    {table, "table", 't', true},
    {jobs, "jobs", 'j', true},
    {progress_on, "progress", 'p', false},
    {progress_off, "no-progress", 0, false},
};

}  // namespace

builder_action read_builder_options(int argc, char** argv, builder_options& options)
{
    command_line line;
    if (!read_command_line(argc, argv, known, program, line))
        return builder_action::bad_usage;
    // Options apply in the order given. Help or version ends the loop at once, so a wrong job
    // count after -h goes unnoticed, while one before it is bad usage. Of repeated options the
    // last wins: -p --no-progress leaves progress off.
    for (const given_option& given : line.options) {
        switch (given.id) {
        case help:
            return builder_action::show_help;
        case version:
            return builder_action::show_version;
        case table:
            options.files.table = given.value;
            break;
        case jobs:
            if (!read_job_count(given.value, program, options.jobs))
                return builder_action::bad_usage;
            break;
        case progress_on:
            options.progress = progress_mode::on;
            break;
        case progress_off:
            options.progress = progress_mode::off;
            break;
        default:
            break;
        }
    }
    return read_file_operands(line, program, options.files.output, options.files.image)
               ? builder_action::build
               : builder_action::bad_usage;
}

void print_builder_usage()
{
    // The first %s takes program and the last takes interrupted_run_ending(), so the arguments
    // must keep the order of the text.
    std::printf("Usage: %s [OPTION]... [HASH_TABLE [IMAGE]]\n"
                "Write the hash table HASH_TABLE for IMAGE: for each block that the block table\n"
                "lists, its offset, its length and the first 16 bytes of its SHA-1 digest.\n"
                "HASH_TABLE defaults to final.dat, IMAGE to iso.dat and the block table to\n"
                "table.dat. HASH_TABLE is replaced only once it is complete.\n"
                "\n"
                "  -t, --table FILE   read the block table from FILE\n"
                "  -j, --jobs N       hash on N threads (1: on the main thread alone); the\n"
                "                     default is one for each CPU the run may use\n"
                "  -p, --progress     show progress on standard error, even where it is not\n"
                "                     a terminal\n"
                "      --no-progress  never show progress\n"
                "  -h, --help         show this help and exit\n"
                "  -V, --version      show the version and exit\n"
                "\n"
                "HASH_TABLE may be a symbolic link: the file it leads to is replaced. A\n"
                "folder, a device, a FIFO or a socket is refused, as are IMAGE and the block\n"
                "table.\n"
                "\n"
                "Exit status: 0 when the hash table was written, 1 when the run failed, 2 for\n"
                "bad usage; an interrupted run %s.\n",
                program, interrupted_run_ending());
}

void print_builder_version()
{
    std::printf("%s %s\nSHA-1: %s\n", program, QUORVEL_VERSION, describe_sha1_library().c_str());
}
