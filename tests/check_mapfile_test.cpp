// The mapfile's text: the blocks it marks, what it covers, and what a check
// cut short vouches for.
#include "check_mapfile.h"
#include "quorvel_version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using checker::byte_range;
using checker::check_moment;
using checker::mapfile_extent;
using checker::record_problem;

// The mapfile of a check that ended, or was cut short with the blocks of
// checked checked.
std::string mapfile_of(std::vector<byte_range> failing, const mapfile_extent& extent,
                       const std::string& command_line, check_moment moment = check_moment::ended,
                       const std::vector<byte_range>& checked = {})
{
    return checker::mapfile_text(checker::map_ranges(failing, checked, extent, moment), extent,
                                 moment, command_line);
}

// The block lines of a mapfile, those after the status line.
std::string block_lines(const std::string& mapfile)
{
    const std::string marker = "#      pos        size  status\n";
    const std::size_t at = mapfile.find(marker);
    return at == std::string::npos ? "(no block list)" : mapfile.substr(at + marker.size());
}

struct extent_case {
    const char* what;
    std::vector<byte_range> failing;
    mapfile_extent extent;
    const char* blocks;
};

TEST(mapfile_text, marks_the_union_of_the_failing_blocks_in_a_covered_extent)
{
    const mapfile_extent of_100{true, 100, 90};
    const extent_case cases[] = {
        {"nothing failed", {}, of_100, "0x00000000  0x00000064  +\n"},
        {"an empty image", {}, {true, 0, 0}, ""},
        {"out of order, overlapping, contained, repeated, adjacent, empty",
         {{60, 70}, {10, 20}, {15, 30}, {16, 18}, {60, 70}, {30, 40}, {50, 50}},
         of_100,
         "0x00000000  0x0000000A  +\n"
         "0x0000000A  0x0000001E  ?\n"
         "0x00000028  0x00000014  +\n"
         "0x0000003C  0x0000000A  ?\n"
         "0x00000046  0x0000001E  +\n"},
        {"at the start and at the end",
         {{90, 100}, {0, 1}},
         of_100,
         "0x00000000  0x00000001  ?\n"
         "0x00000001  0x00000059  +\n"
         "0x0000005A  0x0000000A  ?\n"},
        // A copy cut short at 100: what it lacks up to the last failing
        // block's end is non-tried too, gap and all.
        {"past the image's end",
         {{95, 120}, {130, 150}},
         of_100,
         "0x00000000  0x0000005F  +\n"
         "0x0000005F  0x00000037  ?\n"},
        {"a device of unknown size: up to the last block",
         {{10, 20}},
         {false, 0, 90},
         "0x00000000  0x0000000A  +\n"
         "0x0000000A  0x0000000A  ?\n"
         "0x00000014  0x00000046  +\n"},
        {"beyond 4 GiB",
         {{0xFFFFFFFF, 0x10000FFFE}},
         {true, 0x200000000, 0},
         "0x00000000  0xFFFFFFFF  +\n"
         "0xFFFFFFFF  0x0000FFFF  ?\n"
         "0x10000FFFE  0xFFFF0002  +\n"},
    };
    for (const extent_case& c : cases) {
        EXPECT_EQ(block_lines(mapfile_of(c.failing, c.extent, "quorvel-check")), c.blocks)
            << c.what;
    }
}

TEST(mapfile_text, says_what_it_covers_and_keeps_the_command_line_on_one_line)
{
    const std::string known = mapfile_of({{4, 8}}, {true, 16, 16}, "a\nb\tc\x7f");
    EXPECT_EQ(known.substr(0, known.find("#      pos")),
              "# Mapfile. Created by quorvel-check (quorvel) " QUORVEL_VERSION "\n"
              "# Command line: a?b?c?\n"
              "# Covers the image's size, 16 bytes.\n"
              "# Non-tried: the bytes of the blocks that failed, and those the image lacks.\n"
              "# current_pos  current_status  current_pass\n"
              "0x00000004     ?               1\n");
    // A block that fails past the image's end: the mapfile reaches its end.
    const std::string past = mapfile_of({{12, 20}}, {true, 16, 20}, "x");
    EXPECT_NE(past.find("\n# Covers the image's 16 bytes and on to the end of the last block past "
                        "them, at byte 20.\n"),
              std::string::npos)
        << past;
    const std::string unknown = mapfile_of({}, {false, 0, 16}, "x");
    EXPECT_NE(unknown.find("\n# Covers the image up to the end of the last block, at byte 16: the "
                           "size of the image could not be told.\n"),
              std::string::npos);
    EXPECT_NE(unknown.find("\n0x00000000     +               1\n"), std::string::npos);
}

TEST(mapfile_text, a_check_cut_short_vouches_only_for_the_good_blocks_it_checked)
{
    // Blocks checked: [10, 40) and [60, 70), of which [20, 30) failed; the
    // image is 100 bytes.
    const std::vector<byte_range> checked{{10, 40}, {60, 70}};
    const std::string blocks = "0x00000000  0x0000000A  ?\n"
                               "0x0000000A  0x0000000A  +\n"
                               "0x00000014  0x0000000A  ?\n"
                               "0x0000001E  0x0000000A  +\n"
                               "0x00000028  0x00000014  ?\n"
                               "0x0000003C  0x0000000A  +\n"
                               "0x00000046  0x0000001E  ?\n";
    for (const check_moment moment : {check_moment::running, check_moment::interrupted}) {
        const std::string text = mapfile_of({{20, 30}}, {true, 100, 70}, "x", moment, checked);
        EXPECT_EQ(block_lines(text), blocks);
        EXPECT_NE(text.find("\n# Cut short: "), std::string::npos) << text;
        EXPECT_NE(text.find("\n0x00000000     ?               1\n"), std::string::npos) << text;
    }
    EXPECT_NE(mapfile_of({}, {true, 100, 70}, "x", check_moment::interrupted, checked)
                  .find("the check was interrupted"),
              std::string::npos);
    // A failing block that runs past a checked range's end, one past the
    // image's end, and a stream whose size is not known yet: up to the end
    // of the last block checked.
    EXPECT_EQ(block_lines(mapfile_of({{35, 45}, {95, 110}}, {true, 100, 110}, "x",
                                     check_moment::running, {{0, 40}, {95, 110}})),
              "0x00000000  0x00000023  +\n"
              "0x00000023  0x0000004B  ?\n");
    const std::string stream =
        mapfile_of({}, {false, 0, 40}, "x", check_moment::running, {{0, 40}});
    EXPECT_EQ(block_lines(stream), "0x00000000  0x00000028  +\n");
    EXPECT_NE(stream.find("up to the end of the last block checked, at byte 40"),
              std::string::npos);
    // Ended, the same blocks leave every other byte finished.
    EXPECT_EQ(block_lines(mapfile_of({{20, 30}}, {true, 100, 70}, "x")),
              "0x00000000  0x00000014  +\n"
              "0x00000014  0x0000000A  ?\n"
              "0x0000001E  0x00000046  +\n");
}

}  // namespace
