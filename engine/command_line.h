// Command lines as both programs read them, in the GNU style: options
// before, between or after the operands; "--name", "--name=VALUE",
// "--name VALUE" and any unambiguous start of a name; "-x", "-xVALUE",
// "-x VALUE" and several letters in one word ("-qt FILE"); "--" ends the
// options.
#pragma once

#include <span>
#include <vector>

struct known_option {
    int id;            // what the caller knows it by
    const char* name;  // the long name, without "--"
    char letter;       // the short one, or 0 for none
    bool takes_value;
};

struct given_option {
    int id;
    const char* value;  // for an option that takes one, else null
};

struct command_line {
    std::vector<given_option> options;  // in the order given
    std::vector<const char*> operands;
};

// Reads argv[1...]. On a word it does not understand it prints the usage
// error on standard error and gives false.
bool read_command_line(int argc, char** argv, std::span<const known_option> known,
                       const char* program, command_line& line);

// The operands both programs take, HASH_TABLE [IMAGE], over the defaults
// given. Gives false after reporting an extra operand as bad usage.
bool read_file_operands(const command_line& line, const char* program, const char*& hash_table,
                        const char*& image);

// The most hashing threads that -j, --jobs may ask for.
inline constexpr unsigned max_jobs = 4096;

// The value of -j, --jobs: a whole number from 1 to max_jobs. Gives false
// after reporting anything else as bad usage.
bool read_job_count(const char* value, const char* program, unsigned& jobs);

// "PROGRAM: " and the text on standard error, then where to find help.
[[gnu::format(printf, 2, 3)]] void report_bad_usage(const char* program, const char* format, ...);
