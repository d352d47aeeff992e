#include "check_options.h"

#include <getopt.h>

#include <cstdarg>
#include <cstdio>

namespace {

constexpr const char* program = "quorvel-check";

[[gnu::format(printf, 1, 2)]] void report_bad_usage(const char* format, ...)
{
    std::fprintf(stderr, "%s: ", program);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "\nTry '%s --help' for more information.\n", program);
}

}  // namespace

options_action parse_check_options(int argc, char** argv, check_options& options)
{
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"quiet", no_argument, nullptr, 'q'},
        {"table", required_argument, nullptr, 't'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;  // the messages are ours, named after the program whatever argv[0] is
    while (true) {
        const int option = getopt_long(argc, argv, ":hVqt:", long_options, nullptr);
        if (option == -1)
            break;
        switch (option) {
        case 'h':
            return options_action::show_help;
        case 'V':
            return options_action::show_version;
        case 'q':
            options.quiet = true;
            break;
        case 't':
            options.block_table = optarg;
            break;
        case ':':
        default: {
            // The word that failed: a long option as given, a short one by its letter.
            const char* given = argv[optind - 1];
            char letter[3] = {'-', static_cast<char>(optopt), '\0'};
            const char* word = given[0] == '-' && given[1] == '-' ? given : letter;
            if (option == ':') {
                report_bad_usage("option '%s' requires an argument", word);
            } else {
                report_bad_usage("unrecognized option '%s'", word);
            }
            return options_action::bad_usage;
        }
        }
    }
    const int operands = argc - optind;
    if (operands > 2) {
        report_bad_usage("extra operand '%s'", argv[optind + 2]);
        return options_action::bad_usage;
    }
    if (operands >= 1)
        options.hash_table = argv[optind];
    if (operands == 2)
        options.image = argv[optind + 1];
    return options_action::check;
}

void print_check_usage()
{
    std::printf("Usage: %s [OPTION]... [HASH_TABLE [IMAGE]]\n"
                "Check that every block of IMAGE still has the SHA-1 digest that HASH_TABLE\n"
                "records for it. HASH_TABLE defaults to final.dat and IMAGE to iso.dat.\n"
                "\n"
                "  -t, --table FILE  also check HASH_TABLE against the block table FILE:\n"
                "                    one record for each of its records, with the same entry\n"
                "  -q, --quiet       print nothing; the exit status says it all\n"
                "  -h, --help        show this help and exit\n"
                "  -V, --version     show the version and exit\n"
                "\n"
                "Each record that fails is listed with its index (from 0), offset, length and\n"
                "reason, then a summary. Exit status: 0 if every record matches, 1 if any\n"
                "fails, 2 if the check could not be done.\n",
                program);
}

void print_check_version()
{
    std::printf("%s (quorvel) %s\n", program, QUORVEL_VERSION);
}
