/*
 * Checks two functions against tables of cases: one splits a command line into options and
 * operands, the other judges whether a text is a mapfile. For the first, each case's words become
 * an argv array, and what was read is flattened into one string, so that order, values and
 * operands are compared at once. For the second, a case holds a text, whether it is complete, and
 * the expected verdict.
 */
#include "cli/options.h"
#include "cli/output_operand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The values index the letters in parse(), so a new option needs its letter there at the same
// position.
enum option_id { quiet, table, tally, no_tally };

// "table" and "tally" share "ta" on purpose: --ta is ambiguous, while --tab and --tal each fit one
// name.
constexpr cli::option known[] = {
    {quiet, "quiet", 'q', nullptr, "q"},
    {table, "table", 't', "FILE", "t"},
    {tally, "tally", 0, nullptr, "T"},
    {no_tally, "no-tally", 'n', nullptr, "n"},
};

struct line_case {
    std::vector<std::string> words;  // after the program's name
    // Where this is false, parsed isn't compared.
    bool read;
    std::string parsed;  // options as id=value, then operands
};

// The options and operands read, as text: "t=FILE q op1 op2".
std::string parse(const std::vector<std::string>& words, bool& read)
{
    // Filled before any pointer is taken, as growing it later could move the strings and leave
    // argv dangling.
    std::vector<std::string> storage{"prog"};
    storage.insert(storage.end(), words.begin(), words.end());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (std::string& word : storage)
        argv.push_back(word.data());
    // Ends the array as main's argv does; the count passed below leaves it out, so no words give a
    // count of 1.
    argv.push_back(nullptr);
    cli::command_line line;
    read =
        cli::read_command_line(static_cast<int>(storage.size()), argv.data(), known, "prog", line);
    std::string text;
    for (const cli::given_option& given : line.options) {
        text += "qtTn"[given.id];
        // An empty value still counts as one: --table= gives "t= ", whereas an option without a
        // value has a null pointer here.
        if (given.value != nullptr)
            text += std::string("=") + given.value;
        text += ' ';
    }
    for (const char* operand : line.operands)
        text += std::string(operand) + ' ';
    return text;
}

TEST(read_command_line, reads_gnu_style_options_between_operands)
{
    // In a cluster, the letter that takes a value claims the rest of the word, or else the next
    // word: -qtG reads as q and t=G, -qt F as q and t=F.
    const line_case cases[] = {
        {{}, true, ""},
        {{"a", "-q", "b"}, true, "q a b "},
        {{"--table", "F", "--table=G", "-tH", "-t", "I"}, true, "t=F t=G t=H t=I "},
        {{"-qt", "F", "-qtG"}, true, "q t=F q t=G "},
        {{"--tab", "F", "--q", "--tal"}, true, "t=F q T "},  // unambiguous starts of names
        {{"--", "-q", "--table"}, true, "-q --table "},
        {{"-", "a"}, true, "- a "},
        {{"--table="}, true, "t= "},
        {{"--ta", "F"}, false, ""},  // table or tally
        {{"--bogus"}, false, ""},
        {{"-x"}, false, ""},
        {{"-qx"}, false, ""},
        {{"--table"}, false, ""},
        {{"a", "-t"}, false, "a "},
        {{"--quiet=yes"}, false, ""},
    };
    for (const auto& c : cases) {
        bool read = false;
        const std::string parsed = parse(c.words, read);
        std::string words;
        for (const std::string& word : c.words)
            words += word + ' ';
        EXPECT_EQ(read, c.read) << words;
        if (c.read) {
            EXPECT_EQ(parsed, c.parsed) << words;
        }
    }
}

}  // namespace

namespace {

struct mapfile_case {
    const char* text;
    // Decides how a broken last line counts: the same text ending in "0x10  0x1" passes as a start
    // and fails as a whole file.
    bool complete;  // the whole file, or only its start
    bool mapfile;
};

}  // namespace

TEST(reads_as_mapfile, takes_what_ddrescue_writes_and_nothing_else)
{
    const mapfile_case cases[] = {
        // ddrescue's own layout, with its comments
        {"# Mapfile. Created by GNU ddrescue version 1.27\n# current_pos  current_status  "
         "current_pass\n0x00000000     +               1\n#      pos        size  status\n"
         "0x00000000  0x00100000  +\n0x00100000  0x00000800  -\n",
         true, true},
        {"0x0     ?\n\n  0 4096 *\n", true, true},  // no pass, decimal numbers, a blank line
        {"0x00000000     F               1\n", true, true},  // a status line alone
        {"0x00000000     +    1\n0x00000000  0x10  +\n0x10  0x1", false, true},  // cut short
        {"0x00000000     +    1\n0x00000000  0x10  +\n0x10  0x1", true, false},  // ends so
        {"# only comments\n", true, false},
        {"", true, false},
        {"0x00000000     +               1\n0x0  0x10  F\n", true, false},  // not a block status
        {"0x00000000     +               1\n0x0  0x10  +  extra\n", true, false},
        {"0xZZ  +\n", true, false},
        {"keep me\n", true, false},
        {"1 2 3\n", true, false},  // no status where it belongs
    };
    for (const mapfile_case& each : cases)
        EXPECT_EQ(cli::reads_as_mapfile(each.text, each.complete), each.mapfile) << each.text;
}
