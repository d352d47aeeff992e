/*
 * Turns the arguments into check_options in a fixed order: the line is split by the table of known
 * options, every option's value is stored, and only then are the operands read, in one of two ways
 * depending on --images. Combinations are judged after all options are stored, so the order they
 * are typed in doesn't matter to those checks. A step that fails ends the reading at once and
 * leaves options partly filled, so they are fit for a check only when the result is
 * cli::line_action::run.
 */
#include "check_options.h"

#include "cli/image_operand.h"
#include "cli/output_operand.h"

#include <algorithm>

namespace checker {

namespace {

// Used in the usage messages and also as the first word of options.command_line.
constexpr const char* program = "quorvel-check";

// These ids, 0 (quiet) to 7 (images), share one range with cli's own, such as cli::option_digests:
// read_given_options switches over both, so no two may have the same value.
enum option_id { quiet, table, all, json, mapfile, force, dat, images };

// Serves both the reading of the line and the help text. A nullptr stands where an option takes no
// value, and a 0 where it has no short letter. An entry added here needs its own case in
// read_given_options, or it falls through to cli::read_common_option.
constexpr cli::option known[] = {
    {table, "table", 't', "FILE",
     "also check HASH_TABLE against the block table FILE:\n"
     "one record for each of its records, with the same entry"},
    {all, "all", 'a', nullptr, "list every failing record on a line of its own"},
    {mapfile, "mapfile", 0, "MAP",
     "after the check, write MAP: a GNU ddrescue mapfile in\n"
     "which the bytes of the failing blocks are non-tried;\n"
     "a long check saves it as it goes, and when\n"
     "interrupted; an existing MAP that is not a mapfile is\n"
     "refused"},
    {force, "force", 'f', nullptr, "replace MAP whatever it holds"},
    cli::digests_option,
    {dat, "dat", 0, "FILE",
     "also tell whether IMAGE is an entry of the disc\n"
     "database FILE (a DAT: XML or clrmamepro text, plain,\n"
     "zipped or gzipped): its size and digests agree; may\n"
     "be given more than once"},
    {images, "images", 0, nullptr,
     "every operand is an IMAGE, checked against the DATs\n"
     "alone (with --dat) or only digested (--digests): no\n"
     "hash table is read"},
    {json, "json", 0, nullptr,
     "print JSON Lines: an object for each failing record,\n"
     "then one for the summary"},
    {cli::option_jobs, "jobs", 'j', "N",
     "hash on N threads (1: on the main thread alone); the\n"
     "default is one for each CPU the check may use"},
    {quiet, "quiet", 'q', nullptr, "print nothing; the exit status says it all"},
    cli::progress_option,
    cli::no_progress_option,
    cli::debug_option,
    cli::help_option,
    cli::version_option,
};

// --images: every operand an image, standard input at most once, and
// nothing that only a hash table gives meaning to.
bool read_image_operands(const cli::command_line& line, check_options& options)
{
    // Only the first that applies is named, in this order and not the typed one: "--all --table=T
    // --images" is told about --table.
    const char* refused = options.block_table != nullptr ? "--table"
                          : options.mapfile != nullptr   ? "--mapfile"
                          : options.list_all             ? "--all"
                                                         : nullptr;
    if (refused != nullptr) {
        cli::report_bad_usage(program, "%s checks a hash table's records: not with --images",
                              refused);
        return false;
    }
    // With neither a DAT to judge by nor a digest to print, a check would have no answer to give.
    if (options.dats.empty() && options.digests == 0) {
        cli::report_bad_usage(program, "--images needs --dat=FILE or --digests");
        return false;
    }
    if (line.operands.empty()) {
        cli::report_bad_usage(program, "--images needs at least one IMAGE");
        return false;
    }
    const auto standard_inputs =
        std::count_if(line.operands.begin(), line.operands.end(),
                      [](const char* name) { return cli::is_standard_input(name); });
    // What one image takes from standard input is gone for the next: "a.iso - b.iso" counts one
    // and passes, "- -" counts two and is refused.
    if (standard_inputs > 1) {
        cli::report_bad_usage(program, "standard input ('-') can be read only once");
        return false;
    }
    // hash_table and image keep their default names here, so later code must go by images_alone
    // and not by those being set.
    options.images = line.operands;
    return true;
}

// The options given, each into its place in options.
cli::line_action read_given_options(const cli::command_line& line, check_options& options)
{
    // An option that stores a single value keeps the last one given: "--table=a --table=b" leaves
    // b. DATs add up instead, in the order given.
    for (const cli::given_option& given : line.options) {
        switch (given.id) {
        case quiet:
            options.quiet = true;
            break;
        case table:
            options.block_table = given.value;
            break;
        case all:
            options.list_all = true;
            break;
        case json:
            options.json = true;
            break;
        case mapfile:
            options.mapfile = given.value;
            break;
        case force:
            options.force = true;
            break;
        case dat:
            options.dats.push_back(given.value);
            break;
        case images:
            options.images_alone = true;
            break;
        case cli::option_digests:
            if (!cli::read_digest_list(given.value, program, options.digests))
                return cli::line_action::bad_usage;
            break;
        default:
            // Any action but run ends the loop, and the options after it are not looked at. The
            // constant is declared without braces, so this label has to stay last: a case below it
            // would jump over the initialization and not compile.
            const cli::line_action action = cli::read_common_option(given, program, options.common);
            if (action != cli::line_action::run)
                return action;
            break;
        }
    }
    return cli::line_action::run;
}

// Without --images: the hash table and the image, and a look at the
// mapfile's name, which none of the files read may be.
bool read_table_operands(const cli::command_line& line, check_options& options)
{
    // Taken from the number of operands, since the names can't tell a default from "final.dat"
    // typed in full. One operand gives true for the hash table and false for the image.
    options.hash_table_named = !line.operands.empty();
    options.image_named = line.operands.size() > 1;
    // The operands are read first, so that the name tested is the final one. Only the hash table
    // is refused as standard input; the image may be "-".
    if (!cli::read_file_operands(line, program, options.hash_table, options.image) ||
        !cli::refuse_standard_input(options.hash_table, "the hash table"))
        return false;
    if (options.mapfile == nullptr)
        return true;
    // Built after the operands are read, or the default names would be compared in place of those
    // given. The block table's name is null without --table.
    std::vector<cli::input_file> inputs = {cli::image_input(options.image),
                                           {options.hash_table, "the hash table"},
                                           {options.block_table, "the block table"}};
    for (const char* file : options.dats)
        inputs.push_back({file, "a DAT"});
    cli::output_operand output{options.mapfile, "the mapfile", inputs};
    // An existing mapfile may be replaced without --force; anything else there needs it.
    output.replaces = cli::content_kind::mapfile;
    output.force = options.force;
    return cli::check_output_operand(output, options.mapfile_target);
}

}  // namespace

// The extern declaration in the header makes this constant visible to main.cpp; alone, a const at
// namespace scope stays local to its file. The text repeats values kept elsewhere: the default
// names in check_options and the 20 lines of listed_lines_limit in check_report.cpp. They have to
// change together.
const cli::help_text check_help = {
    "[HASH_TABLE [IMAGE]]",
    "  or:  quorvel-check [OPTION]... --images IMAGE...\n"
    "Check that every block of IMAGE still has the SHA-1 digest that HASH_TABLE\n"
    "records for it. HASH_TABLE defaults to final.dat and IMAGE to iso.dat;\n"
    "IMAGE - is standard input. A pipe is read once, from its start to its end.\n",
    known,
    "Failing records are listed with their index (from 0), offset, length and\n"
    "reason; runs of records that fail alike are folded into one line, and after\n"
    "20 lines the rest are only counted. Then a summary that names IMAGE. Bytes\n"
    "of IMAGE outside every block are not checked. After --mapfile=MAP,\n"
    "'ddrescue DRIVE IMAGE MAP' reads the bytes of the failing blocks again from\n"
    "a good DRIVE, and no others.\n"
    "\n"
    "With --digests or --dat, IMAGE is read whole, once, from its start to its\n"
    "end, and the digests are printed after the summary, in the form that md5sum\n"
    "-c and sha1sum -c read; then a line with the verdict of the DATs. A DAT is\n"
    "read before IMAGE is opened, and nothing but the files named is ever read.\n"
    "\n"
    "With --images, every operand is an IMAGE and no hash table is read: each in\n"
    "turn is read once and judged against the DATs, or only digested; then a\n"
    "line for each game that they matched a file of: complete, or which of its\n"
    "files were not found.\n"
    "\n"
    "Exit status: 0 if every record matches (and, with --dat, IMAGE matches a\n"
    "good entry; with --images, every IMAGE does, or with --digests alone has\n"
    "known digests), 1 if any fails, HASH_TABLE holds none, an IMAGE matches no\n"
    "entry or only a known bad dump, or a digest is unknown, 2 if the check\n"
    "could not be done, an IMAGE could not be opened, a DAT could not be read or\n"
    "the mapfile not written, 3 if the mapfile was written but standard output\n"
    "could not take the answer; an interrupted check",
};

cli::line_action read_check_options(int argc, char** argv, check_options& options)
{
    cli::command_line line;
    if (!cli::read_command_line(argc, argv, known, program, line))
        return cli::line_action::bad_usage;
    const cli::line_action action = read_given_options(line, options);
    if (action != cli::line_action::run)
        return action;
    // Set after the loop, so that --quiet wins over a progress option on either side of it.
    if (options.quiet)
        options.common.progress = cli::progress_mode::off;
    // Files read by their names, at offsets: "-" would otherwise open a
    // file of that name, or say there is none.
    if (!cli::refuse_standard_input(options.block_table, "the block table") ||
        !std::all_of(options.dats.begin(), options.dats.end(),
                     [](const char* dat) { return cli::refuse_standard_input(dat, "a DAT"); }))
        return cli::line_action::bad_usage;
    if (options.images_alone) {
        if (!read_image_operands(line, options))
            return cli::line_action::bad_usage;
        // No arguments are added: the words are meant for a mapfile, and --mapfile has been
        // refused with --images.
        options.command_line = program;
        return cli::line_action::run;
    }
    if (!read_table_operands(line, options))
        return cli::line_action::bad_usage;
    // The fixed name replaces argv[0], which may hold a path. The arguments follow as given, each
    // after one space and without added quotes.
    options.command_line = program;
    for (int i = 1; i < argc; ++i)
        options.command_line += std::string(" ") + argv[i];
    return cli::line_action::run;
}

}  // namespace checker
