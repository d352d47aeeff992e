// What an output operand's content says of it: a mapfile of ours, or a file
// that is no mapfile.
#include "cli/output_operand.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

struct mapfile_case {
    const char* text;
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

namespace {

struct content_case {
    std::string what;
    std::string bytes;
    cli::content_kind kind;
};

std::string comment_of(std::size_t length)
{
    return "#" + std::string(length - 2, 'x') + "\n";
}

const std::string status_and_block =
    "0x00000000     +               1\n0x00000000  0x00001000  +\n";

}  // namespace

// A mapfile is told by its lines after its comments, wherever a comment
// line ends: before, at and past each 64 KiB that a look reads at a time.
TEST(look_at_content, skips_a_mapfile_s_comments_whatever_their_length)
{
    const std::size_t chunk = std::size_t{64} << 10;
    std::vector<content_case> cases;
    for (const std::size_t length : {chunk - 1, chunk, chunk + 1, 3 * chunk + 17}) {
        const std::string name = std::to_string(length);
        cases.push_back({"one comment of " + name, comment_of(length) + status_and_block,
                         cli::content_kind::mapfile});
        cases.push_back({"blank lines and a comment of " + name,
                         "\n  \r\n\t# a\n" + comment_of(length) + "\n" + status_and_block,
                         cli::content_kind::mapfile});
        cases.push_back({"a status line cut short after " + name,
                         comment_of(length) + "0x00000000     +    1\n0x0 0x",
                         cli::content_kind::text});
        cases.push_back({"comments alone of " + name, comment_of(length) + "# more\n",
                         cli::content_kind::text});
        std::string nul = comment_of(length) + status_and_block;
        nul[length - 10] = '\0';
        // No mapfile: data, or text where the NUL lies past the first 64 KiB.
        cases.push_back({"a NUL in a comment of " + name, nul,
                         length - 10 < chunk ? cli::content_kind::data : cli::content_kind::text});
    }
    cases.push_back(
        {"no line end at all", "#" + std::string(3 * chunk, 'x'), cli::content_kind::text});
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("quorvel-content-test-" + std::to_string(std::random_device{}()));
    for (const content_case& each : cases) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(each.bytes.data(), static_cast<std::streamsize>(each.bytes.size()));
        }
        cli::file_content content;
        ASSERT_TRUE(cli::look_at_content(path.string().c_str(), content)) << each.what;
        EXPECT_EQ(content.kind, each.kind) << each.what;
        EXPECT_EQ(content.size, each.bytes.size()) << each.what;
    }
    std::filesystem::remove(path);
}
