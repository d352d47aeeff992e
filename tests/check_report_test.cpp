// The lines of failures and the summary of a check.
#include "check_dat.h"
#include "check_json.h"
#include "check_report.h"
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using checker::record_problem;

engine::block_entry entry_of(std::uint32_t offset, std::uint16_t length)
{
    // Six bytes, low byte first: four of offset, then two of length. Offset 0x1800 with length
    // 0x800 gives 00 18 00 00 00 08; each cast keeps only the lowest eight bits of the shifted
    // value.
    return {static_cast<std::uint8_t>(offset),       static_cast<std::uint8_t>(offset >> 8),
            static_cast<std::uint8_t>(offset >> 16), static_cast<std::uint8_t>(offset >> 24),
            static_cast<std::uint8_t>(length),       static_cast<std::uint8_t>(length >> 8)};
}

// A failure list whose sink writes its lines into text.
checker::failure_list list_into(std::string& text, const checker::answer_sink& sink)
{
    // The list keeps pointers to both text and sink, so both have to outlive it. Lines reach the
    // callback without their newline, which is added here to let the tests compare whole outputs.
    checker::failure_list list;
    list.sink = &sink;
    list.output = {[](void* context, const std::string& line) {
                       *static_cast<std::string*>(context) += line + "\n";
                   },
                   &text};
    list.image = "iso.dat";
    return list;
}

std::string listed(bool list_all, bool json)
{
    std::string text;
    checker::failure_list list =
        list_into(text, json ? checker::json_answers : checker::line_answers);
    list.list_all = list_all;
    // Any system error with a text would do, and the next code stands for a different reason. The
    // test that calls this first asserts that their texts differ.
    const int error = platform::is_a_folder_error();
    const int other = error + 1;
    checker::note_failure(list, 3, record_problem::unreadable, entry_of(0x1000, 0x800), {}, error);
    checker::note_failure(list, 4, record_problem::unreadable, entry_of(0x1800, 0x800), {}, error);
    checker::note_failure(list, 5, record_problem::unreadable, entry_of(0x2000, 0x800), {}, other);
    // A folded run can't be written until it is known to have ended. Nothing follows record 5, so
    // its line could be missing from text without this flush.
    list.sink->flush(list);
    // Folding changes the lines and not the count: records 3 and 4 share one line but are still
    // two failures.
    EXPECT_EQ(list.counts[static_cast<std::size_t>(record_problem::unreadable)], 3U);
    return text;
}

// Records 3 and 4 fold because they are consecutive and have the same reason; record 5 has another
// and stands alone. A folded line leaves out offset and length, which differ between its records,
// and list_all brings them back with a line each.
TEST(failure_list, lists_unreadable_blocks_with_their_reason_folding_those_alike)
{
    const std::string reason = platform::system_error_text(platform::is_a_folder_error());
    const std::string other = platform::system_error_text(platform::is_a_folder_error() + 1);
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
    // JSON gives one object for each record even where list_all is false, with numbers in decimal:
    // 0x1000 becomes 4096. The reason goes through json_string because the system's text may need
    // escaping.
    EXPECT_EQ(
        listed(false, true),
        R"({"image":"iso.dat","record":3,"offset":4096,"length":2048,"problem":"unreadable","reason":)" +
            checker::json_string(reason) + "}\n" +
            R"({"image":"iso.dat","record":4,"offset":6144,"length":2048,"problem":"unreadable","reason":)" +
            checker::json_string(reason) + "}\n" +
            R"({"image":"iso.dat","record":5,"offset":8192,"length":2048,"problem":"unreadable","reason":)" +
            checker::json_string(other) + "}\n");
}

// One summary is printed three times as it changes, and text gathers all the output, so the order
// of the steps below is the order of the expected lines.
TEST(summary_lines, count_unreadable_blocks_apart)
{
    std::string text;
    const checker::failure_list list = list_into(text, checker::line_answers);
    checker::check_summary summary;
    summary.whole.image = "iso.dat";
    summary.hash_table = "final.dat";
    summary.records = 5;
    summary.checked = 5;
    summary.failed = 3;
    // The counts by kind add up to failed, 2 + 1 = 3, and are kept in step below, where dropping
    // the two unreadable records leaves 1.
    summary.counts[static_cast<std::size_t>(record_problem::unreadable)] = 2;
    summary.counts[static_cast<std::size_t>(record_problem::digest_differs)] = 1;
    list.sink->summary(list, summary);
    // Until a block table is named there is nothing to compare. With 6 records against 5, a line
    // of its own comes first and the summary line repeats the difference.
    summary.block_table = "table.dat";
    summary.block_table_records = 6;
    list.sink->summary(list, summary);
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
    // Unlike the lines, which drop "(0 unreadable)", the JSON lists each kind of problem even at
    // zero.
    EXPECT_NE(checker::json_summary(summary).find(
                  R"("failures":{"digest_differs":1,"not_a_hash_record":0,"entry_differs":0,)"
                  R"("past_end":0,"unreadable":0,"partial_record":0})"),
              std::string::npos);
}

// Every part of both kinds of answer names the image held as given by one
// rule: the lines as "standard input" for "-", escaped; JSON and the digest
// lines as given, each in its own form.
TEST(answer_sinks, name_the_image_as_each_form_names_it)
{
    // In the last row, given and tagged_name hold a real 0x01 byte, while the raw string in
    // line_name holds a backslash, an x and two digits. They look alike here but differ in the
    // output.
    const struct {
        const char* given;
        const char* line_name;
        const char* json_name;
        const char* tagged_name;  // the digest line's
    } cases[] = {
        {"iso.dat", "iso.dat", R"("iso.dat")", "iso.dat"},
        {"-", "standard input", R"("-")", "-"},
        {"up\x01.iso", R"(up\x01.iso)", R"("up\u0001.iso")", "up\x01.iso"},
    };
    engine::image_digests digests;
    digests.asked = engine::image_sha1;
    digests.bytes = 16;
    // A SHA-1 has 20 bytes; slot 2 gets the values 0 to 19, which print as 00 to 13 in hex.
    for (std::size_t i = 0; i < 20; ++i)
        digests.values[2][i] = static_cast<std::uint8_t>(i);
    const std::string hex = "000102030405060708090a0b0c0d0e0f10111213";
    const checker::image_verdict undecided;  // its digests unknown
    for (const auto& c : cases) {
        std::string lines;
        std::string json;
        checker::failure_list as_lines = list_into(lines, checker::line_answers);
        checker::failure_list as_json = list_into(json, checker::json_answers);
        // Both lists get exactly the same calls, so any difference between the two texts comes
        // from their sinks.
        for (checker::failure_list* list : {&as_lines, &as_json}) {
            list->image = c.given;
            list->image_size = 16;
            // The block starts at 0x10, byte 16, which is already the end of the 16-byte image.
            checker::note_failure(*list, 2, record_problem::past_end, entry_of(0x10, 0x800), {});
            list->sink->flush(*list);
            checker::check_summary summary;
            summary.hash_table = "final.dat";
            summary.records = summary.checked = summary.failed = 3;
            // The summary holds pointers to digests and undecided, which are declared outside the
            // loop and outlive it.
            summary.whole = {c.given, 16, &digests, engine::image_sha1, &undecided};
            list->sink->summary(*list, summary);
            list->sink->image_summary(list->output, summary.whole);
            // Only the JSON sink shows this: the lines expected below have no part for it, while
            // the JSON gains a fourth object.
            list->sink->trouble(list->output, c.given, "could not open it");
        }
        const std::string name = c.line_name;
        std::string image_part = std::string("SHA1 (") + c.tagged_name + ") = " + hex + "\n";
        image_part += name + ": no verdict from the DAT: its digests are unknown\n";
        std::string expected =
            "Record 2 (offset 0x00000010, length 0x0800): reaches past the end of ";
        expected += name + " (16 bytes)\n";
        expected += name + ": 3 records checked, 3 failed\n";
        expected += image_part;  // the summary's
        expected += image_part;  // the image's alone
        EXPECT_EQ(lines, expected) << c.given;
        // The comma at the end makes the whole name match and shows that the object goes on after
        // it.
        const std::string image_key = std::string(R"({"image":)") + c.json_name + ",";
        std::size_t objects = 0;
        for (std::size_t at = json.find(image_key); at != std::string::npos;
             at = json.find(image_key, at + 1))
            ++objects;
        EXPECT_EQ(objects, 4U) << json;  // the failure, the summary, the image's, the trouble
        EXPECT_NE(json.find(image_key + R"("error":"could not open it"})"), std::string::npos)
            << json;
    }
}

}  // namespace
