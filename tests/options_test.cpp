/*
 * Checks how command-line words become options and operands, how a digest list becomes a set of
 * bits, and the exact error text when either cannot be read. The command-line tests go through
 * parse, which builds an argv as main would get it and flattens the result into one string that a
 * table row can hold. The error tests capture stderr around each call and compare the whole
 * message, including the closing hint about --help.
 */
#include "cli/options.h"
#include "engine/image_digests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The values 0 to 4 double as indexes into the letters that parse prints, so a new id needs a
// letter at the same position there.
enum option_id { quiet, table, tally, no_tally, no_tally_ever };

// The names overlap on purpose: "ta" starts both table and tally, and "no-tally" is a whole name
// as well as the start of "no-tally-ever". A 0 in place of the letter marks an option with no
// short form.
constexpr cli::option known[] = {
    {quiet, "quiet", 'q', nullptr, "q"},
    {table, "table", 't', "FILE", "t"},
    {tally, "tally", 0, nullptr, "T"},
    {no_tally, "no-tally", 'n', nullptr, "n"},
    {no_tally_ever, "no-tally-ever", 0, nullptr, "e"},  // a longer name that starts with another
};

struct line_case {
    std::vector<std::string> words;  // after the program's name
    bool read;
    std::string parsed;  // options as id=value, then operands
};

// The options and operands read, as text: "t=FILE q op1 op2".
std::string parse(const std::vector<std::string>& words, bool& read)
{
    // All words are in place before a pointer to one is taken, since a growing vector could move
    // its strings. The options and operands read are used as pointers, so this storage has to stay
    // alive until the text is built.
    std::vector<std::string> storage{"prog"};
    storage.insert(storage.end(), words.begin(), words.end());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (std::string& word : storage)
        argv.push_back(word.data());
    // argv ends in a null pointer as main's does; the count passed on is that of storage and
    // leaves it out.
    argv.push_back(nullptr);
    cli::command_line line;
    read =
        cli::read_command_line(static_cast<int>(storage.size()), argv.data(), known, "prog", line);
    std::string text;
    for (const cli::given_option& given : line.options) {
        text += "qtTne"[given.id];
        // A null value means that none was given, while an empty one still prints its equals sign:
        // "--table=" gives "t= ".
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
    // Options come first in the expected text wherever they stood, so "a -q b" gives "q a b ". In
    // "-qtG" the letter t takes the rest of the word as its value, and in "-qt F" it takes the
    // next word.
    const line_case cases[] = {
        {{}, true, ""},
        {{"a", "-q", "b"}, true, "q a b "},
        {{"--table", "F", "--table=G", "-tH", "-t", "I"}, true, "t=F t=G t=H t=I "},
        {{"-qt", "F", "-qtG"}, true, "q t=F q t=G "},
        {{"--tab", "F", "--q", "--tal"}, true, "t=F q T "},     // unambiguous starts of names
        {{"--no-tally", "--no-tally-", "-n"}, true, "n e n "},  // a whole name, not a start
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
        // For a line that fails, the result alone counts; what had been collected by then is not
        // compared.
        if (c.read) {
            EXPECT_EQ(parsed, c.parsed) << words;
        }
    }
}

TEST(read_command_line, names_the_word_it_could_not_read)
{
    // A shortened name is reported in full, so "--no-tally-e=yes" names '--no-tally-ever'. An
    // unknown name is quoted without its value, and an unknown letter inside "-qx" is quoted on
    // its own as '-x'.
    const struct {
        std::vector<std::string> words;
        const char* error;  // after "prog: "
    } cases[] = {
        // As GNU getopt words it: each option that the start fits, in the
        // table's order.
        {{"--ta", "F"}, "option '--ta' is ambiguous; possibilities: '--table' '--tally'"},
        {{"q", "--t=F"}, "option '--t' is ambiguous; possibilities: '--table' '--tally'"},
        {{"--no"}, "option '--no' is ambiguous; possibilities: '--no-tally' '--no-tally-ever'"},
        {{"--tallyx"}, "unrecognized option '--tallyx'"},
        {{"--bogus=1"}, "unrecognized option '--bogus'"},
        {{"-qx"}, "unrecognized option '-x'"},
        {{"--no-tally-e=yes"}, "option '--no-tally-ever' doesn't allow an argument"},
        {{"--tab"}, "option '--table' requires an argument"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        // Starts as the opposite of what is expected, so the check fails unless the call sets it.
        bool read = true;
        parse(c.words, read);
        const std::string error = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(read) << c.words[0];
        EXPECT_EQ(error,
                  std::string("prog: ") + c.error + "\nTry 'prog --help' for more information.\n");
    }
}

constexpr unsigned crc32 = engine::image_crc32;
constexpr unsigned md5 = engine::image_md5;
constexpr unsigned sha1 = engine::image_sha1;
constexpr unsigned sha256 = engine::image_sha256;

TEST(read_digest_list, takes_the_names_in_any_case_and_sha_with_a_hyphen)
{
    // Names combine with a bitwise or, so repeats and order make no difference: "sha1,SHA-1,Sha1"
    // is just sha1.
    const struct {
        const char* value;
        unsigned digests;
    } cases[] = {
        {nullptr, crc32 | md5 | sha1},  // --digests alone: what disc databases list
        {"crc32", crc32},
        {"sha256,md5", md5 | sha256},
        {"SHA1,Md5", sha1 | md5},
        {"CRC32,MD5,SHA1,SHA256", crc32 | md5 | sha1 | sha256},
        {"sha-1", sha1},
        {"SHA-256,crc32", crc32 | sha256},
        {"sha1,SHA-1,Sha1", sha1},
    };
    for (const auto& c : cases) {
        unsigned digests = 0;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(cli::read_digest_list(c.value, "prog", digests)) << c.value;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(digests, c.digests) << (c.value != nullptr ? c.value : "(none)");
    }
}

TEST(read_digest_list, refuses_anything_else_with_the_word_and_the_names)
{
    const std::string names = "give crc32, md5, sha1 or sha256, comma-separated";
    // The literal with bytes above ASCII is split before its "1" because a hex escape would
    // otherwise take that digit in too. Those bytes must come back unchanged in the message.
    const struct {
        const char* value;
        std::string error;  // after "prog: "
    } cases[] = {
        {"",
         "no digest named after --digests=: " + names + ", or --digests alone for crc32,md5,sha1"},
        {"md4", "invalid digest 'md4' in --digests: " + names},
        {"sha1,SHA-2", "invalid digest 'SHA-2' in --digests: " + names},
        {"md-5", "invalid digest 'md-5' in --digests: " + names},
        {"sha_1", "invalid digest 'sha_1' in --digests: " + names},
        {"sha1 ", "invalid digest 'sha1 ' in --digests: " + names},
        {"sha1;md5", "invalid digest 'sha1;md5' in --digests: " + names},
        {"sh\xc3\xa4"
         "1",
         "invalid digest 'sh\xc3\xa4"
         "1' in --digests: " +
             names},
        {"md5,,sha1", "empty digest name in --digests=md5,,sha1: " + names},
        {",md5", "empty digest name in --digests=,md5: " + names},
        {"crc32,", "empty digest name in --digests=crc32,: " + names},
    };
    for (const auto& c : cases) {
        // An arbitrary start value shows that a refused list leaves the caller's digests
        // untouched, even in "sha1,SHA-2", where the first name is good.
        unsigned digests = 77;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(cli::read_digest_list(c.value, "prog", digests)) << c.value;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "prog: " + c.error + "\nTry 'prog --help' for more information.\n");
        EXPECT_EQ(digests, 77U) << c.value;
    }
}

}  // namespace
