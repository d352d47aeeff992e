#include "check_options.h"

#include "command_line.h"
#include "sha1.h"

#include <cstdio>

namespace {

constexpr const char* program = "quorvel-check";

enum option_id { help, version, quiet, table, all, progress_on, progress_off };

constexpr known_option known[] = {
    {help, "help", 'h', false},
    {version, "version", 'V', false},
    {quiet, "quiet", 'q', false},
    {table, "table", 't', true},
    {all, "all", 'a', false},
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
                "  -q, --quiet        print nothing; the exit status says it all\n"
                "  -p, --progress     show progress on standard error, even where it is not\n"
                "                     a terminal\n"
                "      --no-progress  never show progress\n"
                "  -h, --help         show this help and exit\n"
                "  -V, --version      show the version and exit\n"
                "\n"
                "Failing records are listed with their index (from 0), offset, length and\n"
                "reason; runs of records that fail alike are folded into one line, and after\n"
                "20 lines the rest are only counted. Then a summary. Bytes of IMAGE outside\n"
                "every block are not checked. Exit status: 0 if every record matches, 1 if\n"
                "any fails, 2 if the check could not be done.\n",
                program);
}

void print_check_version()
{
    std::printf("%s (quorvel) %s\nSHA-1: %s\n", program, QUORVEL_VERSION,
                describe_sha1_library().c_str());
}
