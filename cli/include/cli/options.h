// Command lines as both programs read them, in the GNU style: options
// before, between or after the operands; "--name", "--name=VALUE",
// "--name VALUE" and any unambiguous start of a name; "-x", "-xVALUE",
// "-x VALUE" and several letters in one word ("-qt FILE"); "--" ends the
// options. Each program lists its options once, in a table that gives each
// its help line too, and --help prints that table.
#pragma once

#include "cli/progress.h"

#include <span>
#include <string>
#include <vector>

namespace cli {

struct option {
    int id;                  // what the program knows it by
    const char* name;        // the long name, without "--"
    char letter;             // the short one, or 0 for none
    const char* value_name;  // "FILE", "N": the option takes a value; null for none
    const char* help;        // its line in --help; "\n" starts another; null: see help_of
    // The value may be left out ("--name[=VALUE]"): it is then given only
    // after "=" (or in the letter's word), never in the next word.
    bool value_optional = false;
};

struct given_option {
    int id;
    const char* value;  // for an option that takes one, else null (one left out)
};

struct command_line {
    std::vector<given_option> options;  // in the order given
    std::vector<const char*> operands;
};

// The options both programs have, with these ids; each program's own ids
// are below them.
enum common_option_id {
    option_help = 1000,
    option_version,
    option_jobs,
    option_progress,
    option_no_progress,
    option_debug,
    option_digests,
};

inline constexpr option help_option{option_help, "help", 'h', nullptr, "show this help and exit"};
inline constexpr option version_option{option_version, "version", 'V', nullptr,
                                       "show the version and exit"};
inline constexpr option progress_option{
    option_progress, "progress", 'p', nullptr,
    "show progress on standard error, even where it is not\na terminal"};
inline constexpr option no_progress_option{option_no_progress, "no-progress", 0, nullptr,
                                           "never show progress"};
inline constexpr option debug_option{option_debug, "debug", 0, nullptr,
                                     "tell on standard error how the run reads and hashes:\n"
                                     "the SHA-1 library, the read path and why, the threads"};

// The most hashing threads that -j, --jobs may ask for.
inline constexpr unsigned max_jobs = 4096;

// What the common options ask for.
struct common_settings {
    progress_mode progress = progress_mode::automatic;
    unsigned jobs = 0;  // hashing threads; 0: one for each usable CPU
    bool debug = false;
};

enum class line_action { run, show_help, show_version, bad_usage };

// The usage texts: "Usage: PROGRAM [OPTION]... OPERANDS", the description,
// the options' lines, then the exit statuses, whose last sentence ends
// with how an interrupted run ends (on each system its own words).
struct help_text {
    const char* operands;
    const char* description;
    std::span<const option> options;
    const char* exit_statuses;  // "...; an interrupted run"
};

// Reads argv[1...]. On a word it does not understand it prints the usage
// error on standard error and gives false.
bool read_command_line(int argc, char** argv, std::span<const option> known, const char* program,
                       command_line& line);

// Takes in one of the common options: gives run for one that only sets
// something, or what the program should do instead. Gives bad_usage after
// reporting a bad value.
line_action read_common_option(const given_option& given, const char* program,
                               common_settings& settings);

// The operands both programs take, HASH_TABLE [IMAGE], over the defaults
// given. Gives false after reporting an extra operand as bad usage.
bool read_file_operands(const command_line& line, const char* program, const char*& hash_table,
                        const char*& image);

// The value of -j, --jobs: a whole number from 1 to max_jobs. Gives false
// after reporting anything else as bad usage.
bool read_job_count(const char* value, const char* program, unsigned& jobs);

// The options' lines of --help, on standard output, their help aligned.
void print_options(std::span<const option> known);

// The whole image's digests that --digests[=LIST] asks for: LIST is a
// comma-separated list of engine::image_digest_kinds' names (crc32, md5,
// sha1, sha256) in any case, or sha-1 and sha-256; left out (null),
// crc32,md5,sha1, what disc databases list. Gives false after reporting
// anything else as bad usage, an empty LIST or name included.
bool read_digest_list(const char* value, const char* program, unsigned& digests);

// The option both programs give it; its help is made from the table of
// digests (help_of).
inline constexpr option digests_option{option_digests, "digests", 0, "LIST", nullptr, true};

// An option's help line: its own, or for --digests the one that names the
// digests of engine::image_digest_kinds.
std::string help_of(const option& each);

// "PROGRAM: " and the text on standard error, then where to find help.
[[gnu::format(printf, 2, 3)]] void report_bad_usage(const char* program, const char* format, ...);

}  // namespace cli
