#include "build_options.h"

namespace builder {

namespace {

constexpr const char* program = "quorvel";

enum option_id { table };

constexpr cli::option known[] = {
    {table, "table", 't', "FILE", "read the block table from FILE"},
    {cli::option_jobs, "jobs", 'j', "N",
     "hash on N threads (1: on the main thread alone); the\n"
     "default is one for each CPU the run may use"},
    cli::progress_option,
    cli::no_progress_option,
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
    "HASH_TABLE may be a symbolic link: the file it leads to is replaced. A\n"
    "folder, a device, a FIFO or a socket is refused, as are IMAGE and the block\n"
    "table.\n"
    "\n"
    "Exit status: 0 when the hash table was written, 1 when the run failed, 2 for\n"
    "bad usage; an interrupted run",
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
        const cli::line_action action = cli::read_common_option(given, program, options.common);
        if (action != cli::line_action::run)
            return action;
    }
    if (!cli::read_file_operands(line, program, options.files.output, options.files.image) ||
        !check_output_operand(options.files))
        return cli::line_action::bad_usage;
    return cli::line_action::run;
}

}  // namespace builder
