#include "check_options.h"

#include "command_line.h"
#include "platform.h"
#include "sha1.h"

#include <cstdio>

namespace {

constexpr const char* program = "quorvel-check";

enum option_id { help, version, quiet, table, all, jobs, progress_on, progress_off };

constexpr known_option known[] = {
    {help, "help", 'h', false},
    {version, "version", 'V', false},
    {quiet, "quiet", 'q', false},
    {table, "table", 't', true},
    {all, "all", 'a', false},
    {jobs, "jobs", 'j', true},
    {progress_on, "progress", 'p', false},
    {progress_off, "no-progress", 0, false},
};

}  // namespace

options_action parse_check_options(int argc, char** argv, check_options& options)
{
    command_line line;
    if (!read_command_line(argc, argv, known, program, line))
        return options_action::bad_usage;
    for (const given_option& given : line.options) {
        switch (given.id) {
        case help:
            return options_action::show_help;
        case version:
            return options_action::show_version;
        case quiet:
            options.quiet = true;
            break;
        case table:
            options.block_table = given.value;
            break;
        case all:
            options.list_all = true;
            break;
        case jobs:
            if (!read_job_count(given.value, program, options.jobs))
                return options_action::bad_usage;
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
    if (options.quiet)
        options.progress = progress_mode::off;
    options.hash_table_named = !line.operands.empty();
    return read_file_operands(line, program, options.hash_table, options.image)
               ? options_action::check
               : options_action::bad_usage;
}

void print_check_usage()
{
    std::printf("Usage: %s [OPTION]... [HASH_TABLE [IMAGE]]\n"
                "Check that every block of IMAGE still has the SHA-1 digest that HASH_TABLE\n"
                "records for it. HASH_TABLE defaults to final.dat and IMAGE to iso.dat.\n"
                "\n"
                "  -t, --table FILE   also check HASH_TABLE against the block table FILE:\n"
                "                     one record for each of its records, with the same entry\n"
                "  -a, --all          list every failing record on a line of its own\n"
                "  -j, --jobs N       hash on N threads (1: on the main thread alone); the\n"
                "                     default is one for each CPU the check may use\n"
                "  -q, --quiet        print nothing; the exit status says it all\n"
                "  -p, --progress     show progress on standard error, even where it is not\n"
                "                     a terminal\n"
                "      --no-progress  never show progress\n"
                "  -h, --help         show this help and exit\n"
                "  -V, --version      show the version and exit\n"
                "\n"
                "Failing records are listed with their index (from 0), offset, length and\n"
                "reason; runs of records that fail alike are folded into one line, and after\n"
                "20 lines the rest are only counted. Then a summary that names IMAGE. Bytes\n"
                "of IMAGE outside every block are not checked.\n"
                "\n"
                "Exit status: 0 if every record matches, 1 if any fails or HASH_TABLE holds\n"
                "none, 2 if the check could not be done; an interrupted check %s.\n",
                program, interrupted_run_ending());
}

void print_check_version()
{
    std::printf("%s (quorvel) %s\nSHA-1: %s\n", program, QUORVEL_VERSION,
                describe_sha1_library().c_str());
}
