// The mapfile's format: the lines it takes for a mapfile, however long its
// comments, and what it writes, which it reads back as one.
#include "cli/mapfile.h"
#include "platform/files.h"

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

TEST(lay_out_mapfile, writes_ddrescue_s_lines_and_reads_them_back)
{
    std::vector<cli::map_range> ranges;
    cli::add_map_range(ranges, 0, 16, cli::map_finished);
    cli::add_map_range(ranges, 16, 16, cli::map_non_tried);  // empty: no line
    cli::add_map_range(ranges, 16, 32, cli::map_finished);   // goes on from the last
    cli::add_map_range(ranges, 32, 0x100000020, cli::map_non_tried);
    cli::add_map_range(ranges, 0x100000020, 0x100000030, cli::map_finished);
    const std::string text = cli::lay_out_mapfile("# ours\n", ranges);
    EXPECT_EQ(text, "# ours\n"
                    "# current_pos  current_status  current_pass\n"
                    "0x00000020     ?               1\n"
                    "#      pos        size  status\n"
                    "0x00000000  0x00000020  +\n"
                    "0x00000020  0x100000000  ?\n"
                    "0x100000020  0x00000010  +\n");
    EXPECT_TRUE(cli::reads_as_mapfile(text, true));
    // All finished: a copying pass has nothing to start at.
    const std::string finished = cli::lay_out_mapfile("", {{0, 4096, cli::map_finished}});
    EXPECT_NE(finished.find("\n0x00000000     +               1\n"), std::string::npos) << finished;
    EXPECT_TRUE(cli::reads_as_mapfile(finished, true));
    EXPECT_TRUE(cli::reads_as_mapfile(cli::lay_out_mapfile("", {}), true));
}

struct file_case {
    std::string what;
    std::string bytes;
    bool mapfile;
};

std::string comment_of(std::size_t length)
{
    return "#" + std::string(length - 2, 'x') + "\n";
}

const std::string status_and_block =
    "0x00000000     +               1\n0x00000000  0x00001000  +\n";

// Whether the file holding bytes reads as a mapfile, its first 64 KiB read
// as a look at a file reads them.
bool file_holds_mapfile(const std::filesystem::path& path, const std::string& bytes)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    platform::system_file file;
    EXPECT_EQ(platform::open_for_reading(path.string().c_str(), file),
              platform::open_status::opened);
    std::string first(std::size_t{64} << 10, '\0');
    const std::int64_t got =
        platform::read_at(file, reinterpret_cast<std::uint8_t*>(first.data()), first.size(), 0);
    first.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return cli::holds_mapfile(file, first, bytes.size());
}

// A mapfile is told by its lines after its comments, wherever a comment
// line ends: before, at and past each 64 KiB that a look reads at a time.
TEST(holds_mapfile, skips_a_mapfile_s_comments_whatever_their_length)
{
    const std::size_t chunk = std::size_t{64} << 10;
    std::vector<file_case> cases;
    for (const std::size_t length : {chunk - 1, chunk, chunk + 1, 3 * chunk + 17}) {
        const std::string name = std::to_string(length);
        cases.push_back({"one comment of " + name, comment_of(length) + status_and_block, true});
        cases.push_back({"blank lines and a comment of " + name,
                         "\n  \r\n\t# a\n" + comment_of(length) + "\n" + status_and_block, true});
        cases.push_back({"a status line cut short after " + name,
                         comment_of(length) + "0x00000000     +    1\n0x0 0x", false});
        cases.push_back({"comments alone of " + name, comment_of(length) + "# more\n", false});
        // No name or command line holds a NUL; an image that starts with '#' may.
        std::string nul = comment_of(length) + status_and_block;
        nul[length - 10] = '\0';
        cases.push_back({"a NUL in a comment of " + name, nul, false});
    }
    cases.push_back({"no line end at all", "#" + std::string(3 * chunk, 'x'), false});
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("quorvel-mapfile-test-" + std::to_string(std::random_device{}()));
    for (const file_case& each : cases)
        EXPECT_EQ(file_holds_mapfile(path, each.bytes), each.mapfile) << each.what;
    std::filesystem::remove(path);
}

}  // namespace
