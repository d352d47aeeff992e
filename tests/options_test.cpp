#include "cli/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

enum option_id { quiet, table, tally, no_tally };

constexpr cli::option known[] = {
    {quiet, "quiet", 'q', nullptr, "q"},
    {table, "table", 't', "FILE", "t"},
    {tally, "tally", 0, nullptr, "T"},
    {no_tally, "no-tally", 'n', nullptr, "n"},
};

struct line_case {
    std::vector<std::string> words;  // after the program's name
    bool read;
    std::string parsed;  // options as id=value, then operands
};

// The options and operands read, as text: "t=FILE q op1 op2".
std::string parse(const std::vector<std::string>& words, bool& read)
{
    std::vector<std::string> storage{"prog"};
    storage.insert(storage.end(), words.begin(), words.end());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (std::string& word : storage)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    cli::command_line line;
    read =
        cli::read_command_line(static_cast<int>(storage.size()), argv.data(), known, "prog", line);
    std::string text;
    for (const cli::given_option& given : line.options) {
        text += "qtTn"[given.id];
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
