#include "build_options.h"

#include "cli/output_operand.h"

namespace builder {

namespace {

constexpr const char* program = "quorvel";

// These ids sit in one array with the cli ids and are compared first, so a value shared with a cli
// option would be taken for the wrong one.
enum option_id { table, force, quiet };

constexpr cli::option known[] = {
    {table, "table", 't', "FILE", "read the block table from FILE"},
    {force, "force", 'f', nullptr,
     "replace HASH_TABLE whatever it holds; without it, a\n"
     "HASH_TABLE named here that holds something else\n"
     "than a hash table is refused"},
    {quiet, "quiet", 'q', nullptr, "print nothing but errors, on standard error"},
    cli::digests_option,
    {cli::option_jobs, "jobs", 'j', "N",
     "hash on N threads (1: on the main thread alone); the\n"
     "default is one for each CPU the run may use"},
    cli::progress_option,
    cli::no_progress_option,
    cli::debug_option,
    cli::help_option,
    cli::version_option,
};

}  // namespace

const cli::help_text build_help = {
    "[HASH_TABLE [IMAGE]]",
    "Write the hash table HASH_TABLE for IMAGE: for each block that the block table\n"
    "lists, its offset, its length and the first 16 bytes of its SHA-1 digest.\n"
    "HASH_TABLE defaults to final.dat, IMAGE to iso.dat and the block table to\n"
    "table.dat; IMAGE - is standard input, and a pipe is read once, from its\n"
    "start to its end. HASH_TABLE is replaced only once it is complete.\n",
    known,
    "With --digests, the image is read whole, once, from its start to its end,\n"
    "and its digests are printed once HASH_TABLE is in place, in the form that\n"
    "md5sum -c and sha1sum -c read.\n"
    "\n"
    "HASH_TABLE may be a symbolic link: the file it leads to is replaced. A\n"
    "folder, a device, a FIFO, a socket, - and names such as /dev/stdout are\n"
    "refused, as are IMAGE and the block table. Error lines go to standard output\n"
    "and, where that is another file, to standard error too.\n"
    "\n"
    "Exit status: 0 when the hash table was written, 1 when the run failed and\n"
    "HASH_TABLE is as it was, 2 for bad usage or where something else took\n"
    "HASH_TABLE's place during the run, 3 when the hash table was written but the\n"
    "digests asked for are unknown or standard output could not take them; an\n"
    "interrupted run",
};

cli::line_action read_build_options(int argc, char** argv, build_options& options)
{
    cli::command_line line;
    if (!cli::read_command_line(argc, argv, known, program, line))
        return cli::line_action::bad_usage;
    for (const cli::given_option& given : line.options) {
        if (given.id == table) {
            options.files.table = given.value;
            continue;
        }
        if (given.id == force || given.id == quiet) {
            (given.id == force ? options.force : options.quiet) = true;
            continue;
        }
        if (given.id == cli::option_digests) {
            if (!cli::read_digest_list(given.value, program, options.files.digests))
                return cli::line_action::bad_usage;
            continue;
        }
        const cli::line_action action = cli::read_common_option(given, program, options.common);
        if (action != cli::line_action::run)
            return action;
    }
    if (options.quiet)
        options.common.progress = cli::progress_mode::off;
    // Run with no operands, final.dat is replaced whatever it holds: that
    // is the run scripts make.
    const bool output_named = !line.operands.empty();
    if (!cli::refuse_standard_input(options.files.table, "the block table") ||
        !cli::read_file_operands(line, program, options.files.output, options.files.image) ||
        !accept_hash_table_output(options.files, output_named && !options.force))
        return cli::line_action::bad_usage;
    return cli::line_action::run;
}

}  // namespace builder
