// quorvel-check's mapfile and JSON texts, the lines of failures, and the
// union of byte ranges that the summary and the mapfile are made of.
#include "check_json.h"
#include "check_mapfile.h"
#include "check_report.h"
#include "platform/errors.h"
#include "quorvel_version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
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
    // The same extent and moment go to both steps, so that the header's account of what is covered
    // agrees with the blocks listed under it.
    return checker::mapfile_text(checker::map_ranges(failing, checked, extent, moment), extent,
                                 moment, command_line);
}

// The block lines of a mapfile, those after the status line.
std::string block_lines(const std::string& mapfile)
{
    const std::string marker = "#      pos        size  status\n";
    const std::size_t at = mapfile.find(marker);
    // A missing list gives a text that no case expects. An empty string would not do, since that
    // is the right answer for an empty image.
    return at == std::string::npos ? "(no block list)" : mapfile.substr(at + marker.size());
}

// The ranges in failing are half-open, start and end, while the lines in blocks give start and
// size: {60, 70} appears as 0x3C with size 0x0A.
struct extent_case {
    const char* what;
    std::vector<byte_range> failing;
    mapfile_extent extent;
    const char* blocks;
};

TEST(mapfile_text, marks_the_union_of_the_failing_blocks_in_a_covered_extent)
{
    // The size is known, it is 100 bytes, and the last block ends at 90. A known size wins over
    // the last block, so the list runs to 100 (0x64) even where nothing failed.
    const mapfile_extent of_100{true, 100, 90};
    // In the third case, {10, 20}, {15, 30}, {16, 18} and {30, 40} join into one block at 0x0A of
    // size 0x1E, the repeated {60, 70} counts once and {50, 50} leaves no trace. In the last,
    // 0xFFFFFFFF + 0xFFFF is 0x10000FFFE, so positions and sizes need 64 bits, and a position may
    // take nine digits.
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
        // Only the block lines are compared; the header and status line have a test of their own.
        EXPECT_EQ(block_lines(mapfile_of(c.failing, c.extent, "quorvel-check")), c.blocks)
            << c.what;
    }
}

TEST(mapfile_text, says_what_it_covers_and_keeps_the_command_line_on_one_line)
{
    // The newline, the tab and the delete character each become "?". A raw newline would end the
    // "#" comment early and leave the rest of the command line to be read as data.
    const std::string known = mapfile_of({{4, 8}}, {true, 16, 16}, "a\nb\tc\x7f");
    // Everything before the block list is compared whole, so a line added to the header or moved
    // in it fails here. The status line points at byte 4, where the first failing block starts.
    EXPECT_EQ(known.substr(0, known.find("#      pos")),
              "# Mapfile. Created by quorvel-check (quorvel) " QUORVEL_VERSION "\n"
              "# Command line: a?b?c?\n"
              "# Covers the image's size, 16 bytes.\n"
              "# Non-tried: the bytes of the blocks that failed, and those the image lacks.\n"
              "# current_pos  current_status  current_pass\n"
              "0x00000004     ?               1\n");
    // A block that fails past the image's end: the mapfile reaches its end.
    const std::string past = mapfile_of({{12, 20}}, {true, 16, 20}, "x");
    // The image has 16 bytes but the last block ends at 20, so the header has to give both
    // numbers.
    EXPECT_NE(past.find("\n# Covers the image's 16 bytes and on to the end of the last block past "
                        "them, at byte 20.\n"),
              std::string::npos)
        << past;
    const std::string unknown = mapfile_of({}, {false, 0, 16}, "x");
    EXPECT_NE(unknown.find("\n# Covers the image up to the end of the last block, at byte 16: the "
                           "size of the image could not be told.\n"),
              std::string::npos);
    // With nothing failed, the position is 0 and the status is "+", even where the size is
    // unknown.
    EXPECT_NE(unknown.find("\n0x00000000     +               1\n"), std::string::npos);
}

TEST(mapfile_text, a_check_cut_short_vouches_only_for_the_good_blocks_it_checked)
{
    // Blocks checked: [10, 40) and [60, 70), of which [20, 30) failed; the
    // image is 100 bytes.
    const std::vector<byte_range> checked{{10, 40}, {60, 70}};
    // Seven blocks fill the 100 bytes with no gap. What was never checked, [0, 10), [40, 60) and
    // [70, 100), is marked "?" just like the failure at [20, 30); only the good parts of the
    // checked ranges get "+".
    const std::string blocks = "0x00000000  0x0000000A  ?\n"
                               "0x0000000A  0x0000000A  +\n"
                               "0x00000014  0x0000000A  ?\n"
                               "0x0000001E  0x0000000A  +\n"
                               "0x00000028  0x00000014  ?\n"
                               "0x0000003C  0x0000000A  +\n"
                               "0x00000046  0x0000001E  ?\n";
    // A running check and an interrupted one list the same blocks. The status line gives position
    // 0 and not the failure at 20, because byte 0 is the first that nothing vouches for.
    for (const check_moment moment : {check_moment::running, check_moment::interrupted}) {
        const std::string text = mapfile_of({{20, 30}}, {true, 100, 70}, "x", moment, checked);
        EXPECT_EQ(block_lines(text), blocks);
        EXPECT_NE(text.find("\n# Cut short: "), std::string::npos) << text;
        EXPECT_NE(text.find("\n0x00000000     ?               1\n"), std::string::npos) << text;
    }
    // With no failure at all, the header must still say that the check was interrupted.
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
    // The size is unknown and all that was checked is good, so the list is one finished block of
    // 40 bytes (0x28). No "?" follows it, since there is no known end to fill up to.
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

TEST(json_string, escapes_as_json_requires_and_replaces_each_byte_that_is_not_utf8)
{
    // Each bad byte gets a replacement of its own, not one for the sequence: E2 82 before a z
    // gives two and keeps the z. The control string needs its length of 9, since it starts with a
    // zero byte that would otherwise end it, and "a\xff" is split from "b" because b is a hex
    // digit and would join the escape.
    const std::pair<std::string, std::string> cases[] = {
        {"iso.dat", "\"iso.dat\""},
        {"a \"b\" \\c/", "\"a \\\"b\\\" \\\\c/\""},
        {std::string("\x00\x01\b\t\n\f\r\x1f\x7f", 9),
         "\"\\u0000\\u0001\\b\\t\\n\\f\\r\\u001f\\u007f\""},
        // C1 controls and the line separators, which a terminal or a line
        // reader takes as controls, are escaped as well.
        {"a\xc2\x85\xc2\x9b[2J\xe2\x80\xa8\xe2\x80\xa9\xc2\xa0",
         "\"a\\u0085\\u009b[2J\\u2028\\u2029\xc2\xa0\""},
        {"\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e", "\"\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e\""},
        {"a\xff"
         "b",
         "\"a\\ufffdb\""},
        {"\x80", "\"\\ufffd\""},                                   // a lone continuation byte
        {"\xc0\x80", "\"\\ufffd\\ufffd\""},                        // an overlong form
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // a surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
        {"\xe2\x82", "\"\\ufffd\\ufffd\""},                        // cut short
        {"\xe2\x82z", "\"\\ufffd\\ufffdz\""},
    };
    for (const auto& [text, json] : cases)
        EXPECT_EQ(checker::json_string(text), json);
}

engine::block_entry entry_of(std::uint32_t offset, std::uint16_t length)
{
    // The entry is stored little-endian, the offset in four bytes and the length in two: 0x2000
    // and 0x800 become 00 20 00 00 00 08.
    return {static_cast<std::uint8_t>(offset),       static_cast<std::uint8_t>(offset >> 8),
            static_cast<std::uint8_t>(offset >> 16), static_cast<std::uint8_t>(offset >> 24),
            static_cast<std::uint8_t>(length),       static_cast<std::uint8_t>(length >> 8)};
}

// A failure list whose sink writes its lines into text.
checker::failure_list list_into(std::string& text, const checker::answer_sink& sink)
{
    checker::failure_list list;
    list.sink = &sink;
    // The callback gets text back through the untyped context pointer, so the type in the cast has
    // to match what &text below points to.
    list.output = {[](void* context, const std::string& line) {
                       *static_cast<std::string*>(context) += line + "\n";
                   },
                   &text};
    list.image = "iso.dat";
    return list;
}

// Notes the same three failures each time, two with one error and a third with another, so the
// results differ only by list_all and the kind of answer.
std::string listed(bool list_all, bool json)
{
    std::string text;
    checker::failure_list list =
        list_into(text, json ? checker::json_answers : checker::line_answers);
    list.list_all = list_all;
    const int error = platform::is_a_folder_error();
    const int other = error + 1;
    checker::note_failure(list, 3, record_problem::unreadable, entry_of(0x1000, 0x800), {}, error);
    checker::note_failure(list, 4, record_problem::unreadable, entry_of(0x1800, 0x800), {}, error);
    checker::note_failure(list, 5, record_problem::unreadable, entry_of(0x2000, 0x800), {}, other);
    // This has to come before text is read: the last failure may still be held back, in case
    // another like it follows.
    list.sink->flush(list);
    // The count goes by records, so it is 3 whether the failures took two lines or three.
    EXPECT_EQ(list.counts[static_cast<std::size_t>(record_problem::unreadable)], 3U);
    return text;
}

TEST(failure_list, lists_unreadable_blocks_with_their_reason_folding_those_alike)
{
    const std::string reason = platform::system_error_text(platform::is_a_folder_error());
    const std::string other = platform::system_error_text(platform::is_a_folder_error() + 1);
    // If the system gave both codes the same text, the lines below couldn't show that a different
    // reason ends a run, so the test stops here.
    ASSERT_NE(reason, other);
    EXPECT_EQ(listed(false, false),
              "Records 3 to 4: unreadable: " + reason +
                  "\n"
                  "Record 5 (offset 0x00002000, length 0x0800): unreadable: " +
                  other + "\n");
    EXPECT_EQ(listed(true, false),
              "Record 3 (offset 0x00001000, length 0x0800): unreadable: " + reason +
                  "\n"
                  "Record 4 (offset 0x00001800, length 0x0800): unreadable: " +
                  reason +
                  "\n"
                  "Record 5 (offset 0x00002000, length 0x0800): unreadable: " +
                  other + "\n");
    // list_all is false here, yet records 3 and 4 keep an object each: folding belongs to the
    // lines alone.
    EXPECT_EQ(
        listed(false, true),
        R"({"image":"iso.dat","record":3,"offset":4096,"length":2048,"problem":"unreadable","reason":)" +
            checker::json_string(reason) + "}\n" +
            R"({"image":"iso.dat","record":4,"offset":6144,"length":2048,"problem":"unreadable","reason":)" +
            checker::json_string(reason) + "}\n" +
            R"({"image":"iso.dat","record":5,"offset":8192,"length":2048,"problem":"unreadable","reason":)" +
            checker::json_string(other) + "}\n");
}

TEST(summary_lines, count_unreadable_blocks_apart)
{
    std::string text;
    const checker::failure_list list = list_into(text, checker::line_answers);
    checker::check_summary summary;
    summary.image = "iso.dat";
    summary.hash_table = "final.dat";
    summary.records = 5;
    summary.checked = 5;
    summary.failed = 3;
    summary.counts[static_cast<std::size_t>(record_problem::unreadable)] = 2;
    summary.counts[static_cast<std::size_t>(record_problem::digest_differs)] = 1;
    // No block table is set yet, so this first line says nothing of record counts.
    list.sink->summary(list, summary);
    summary.block_table = "table.dat";
    summary.block_table_records = 6;
    list.sink->summary(list, summary);
    // The unreadable count and failed change together, so the summary stays consistent: the one
    // failure left is the digest that differs, and the part in brackets goes away.
    summary.counts[static_cast<std::size_t>(record_problem::unreadable)] = 0;
    summary.failed = 1;
    list.sink->summary(list, summary);
    EXPECT_EQ(text,
              "iso.dat: 5 records checked, 3 failed (2 unreadable)\n"
              "final.dat has 5 records, table.dat has 6\n"
              "iso.dat: 5 records checked, 3 failed (2 unreadable), and the record count differs "
              "from table.dat\n"
              "final.dat has 5 records, table.dat has 6\n"
              "iso.dat: 5 records checked, 1 failed, and the record count differs from "
              "table.dat\n");
    // This reads the summary as the last step left it, with one failure, and expects the kinds at
    // zero to be listed too.
    EXPECT_NE(checker::json_summary(summary).find(
                  R"("failures":{"digest_differs":1,"not_a_hash_record":0,"entry_differs":0,)"
                  R"("past_end":0,"unreadable":0,"partial_record":0})"),
              std::string::npos);
}

}  // namespace

TEST(range_union, holds_the_union_of_ranges_in_any_order)
{
    // More ranges than wait before a merge, ascending runs among random ones,
    // against a byte map of the same ranges.
    constexpr std::uint64_t space = 1 << 20;
    std::vector<bool> covered(space, false);
    checker::range_union ranges;
    // A fixed start makes each run use the same ranges, so a failure can be repeated. The product
    // wraps modulo 2^64, as unsigned arithmetic defines, and the shift drops the low bits, which
    // are the least random in such a generator.
    std::uint64_t state = 12345;
    const auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    };
    for (int i = 0; i < 200000; ++i) {
        // Every third range starts at i * 5. The largest is 199998 * 5 = 999990, below space
        // (1048576), so these starts rise to the end and never wrap.
        const std::uint64_t start =
            i % 3 == 0 ? static_cast<std::uint64_t>(i) * 5 % space : next() % space;
        // Lengths run from 0 to 8, so empty ranges are among them. The end is cut at space to keep
        // the writes to covered in bounds.
        const std::uint64_t end = std::min(space, start + next() % 9);
        checker::add_range(ranges, start, end);
        for (std::uint64_t at = start; at < end; ++at)
            covered[at] = true;
    }
    // Added ranges may still be waiting to be merged, so merged is complete only after this.
    checker::settle(ranges);
    // The comparison is strict: two ranges that merely touch should have become one, so an equal
    // end and start fails as an overlap does.
    for (std::size_t i = 1; i < ranges.merged.size(); ++i)
        ASSERT_LT(ranges.merged[i - 1].end, ranges.merged[i].start);
    // A limit can fall inside a range, which then counts only up to it. The two ends check that
    // nothing lies below 0 and that the full total is right.
    for (const std::uint64_t limit :
         {std::uint64_t{0}, std::uint64_t{1000}, space / 2 + 3, space}) {
        const auto expected = static_cast<std::uint64_t>(std::count(
            covered.begin(), covered.begin() + static_cast<std::ptrdiff_t>(limit), true));
        EXPECT_EQ(checker::bytes_below(ranges, limit), expected) << limit;
    }
}

TEST(block_coverage, counts_the_bytes_of_blocks_on_a_grid_off_it_and_in_order)
{
    // Blocks in random order on a 2 KiB grid, one that then comes off it to
    // a finer grid, then one that leaves every grid a map may take; and
    // blocks in order. Each against a byte map of the same blocks.
    struct block {
        std::uint64_t start, end;
    };
    // About a third of the space covered, so that a granule set wrongly
    // shows.
    constexpr std::uint64_t space = 1 << 25;
    std::uint64_t state = 99;
    const auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    };
    std::vector<block> on_grid;
    for (int i = 0; i < 4000; ++i) {
        // Starts are multiples of 2048 and lengths are one to four granules, so blocks may overlap
        // or repeat, and the map has to count shared bytes once.
        const std::uint64_t start = next() % (space / 2048) * 2048;
        on_grid.push_back({start, std::min(space, start + (1 + next() % 4) * 2048)});
    }
    std::vector<block> finer = on_grid;
    // Since 1001 is odd, the start is a multiple of 64 but not of 128, which forces the granule
    // down from 2048 to exactly 64. The block comes last, so the map already holds 4000 blocks
    // that must survive the change.
    finer.push_back(
        {std::uint64_t{64} * 1001, std::uint64_t{64} * 1003});  // a 64-byte grid: still a map
    std::vector<block> off = finer;
    // This again comes after the map is filled, so the earlier blocks have to carry over into
    // ranges. The block added next, near the far end, checks that adding still works after the
    // switch.
    off.push_back({3, 4});  // the 1-byte grid: ranges
    off.push_back({space - 10, space - 9});
    std::vector<block> in_order;
    // Each block is 3000 bytes, and the next starts 3001 to 8000 bytes after it, which leaves a
    // gap of 1 to 5000 bytes, so no two ever touch. The condition keeps the last one inside space.
    for (std::uint64_t at = 0; at + 3000 < space; at += 3001 + next() % 5000)
        in_order.push_back({at, at + 3000});
    // The last value is the granule expected at the end, in bytes; 0 means that the blocks are
    // held as ranges and not in a map.
    const std::tuple<const char*, std::vector<block>, std::uint64_t> cases[] = {
        {"on a grid", on_grid, 2048},
        {"finer", finer, 64},
        {"off", off, 0},
        {"in order", in_order, 0}};
    for (const auto& [what, blocks, granule] : cases) {
        checker::block_coverage coverage;
        std::vector<std::uint8_t> covered(space, 0);  // a byte a byte: quick in a debug build
        for (const block& each : blocks) {
            checker::add_block(coverage, each.start, each.end);
            // Blocks that overlap set the same bytes again, so covered holds their union, against
            // which the counts are checked.
            std::fill(covered.begin() + static_cast<std::ptrdiff_t>(each.start),
                      covered.begin() + static_cast<std::ptrdiff_t>(each.end), 1);
        }
        // Inside a granule that a block covers too: the granule counts in part.
        const std::uint64_t inside = blocks.front().start + 1000;
        // 1001 lies on none of the grids with a map, so a granule has to count in part there too.
        // The last limit is far past space and a multiple of 2^32: cut to 32 bits it would be 0
        // and count nothing.
        for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1001}, inside, space / 3,
                                          space, std::uint64_t{5} << 32}) {
            // The limit is cut to space only for the byte map, whose iterators can't go past its
            // end; covered_below gets it whole and has to cope.
            const auto expected = static_cast<std::uint64_t>(std::count(
                covered.begin(),
                covered.begin() + static_cast<std::ptrdiff_t>(std::min(limit, space)), 1));
            EXPECT_EQ(checker::covered_below(coverage, limit), expected) << what << " " << limit;
        }
        // The counts would agree whichever way the blocks were held, so this is what shows that
        // each case really went through the map or the ranges it is meant to test.
        EXPECT_EQ(coverage.granule, granule) << what << ": not the way meant";
    }
}
