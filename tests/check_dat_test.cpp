// The verdict on an image against DATs, as its line says it (the man page's
// DIGESTS AND DATS): each kind of verdict, its counts in the singular and
// the plural, the entry it names, and every name on it escaped as OUTPUT
// says. The DATs are Logiqx XML, read as the program reads them; the
// image's CRC-32 is a label its entries share or don't, no digest of bytes.
#include "check_dat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The image's CRC-32, and another.
const std::string same_crc = "crc=\"12345678\"";
// It has the same form as same_crc but differs from the bytes that verdict_on puts in the image's
// digests, so an entry with it can pass on size and still fail on its digest.
const std::string other_crc = "crc=\"0badf00d\"";
// The cases set entries of 4999 and 5001 bytes against this, so a size that is off by a single
// byte has to count as another size.
constexpr std::uint64_t image_size = 5000;

// A game of one file, with the rom's attributes as written.
std::string game(const std::string& name, const std::string& file, const std::string& attributes)
{
    // The three texts go in as they are, with no XML escaping: a quote, an ampersand or a "<" in a
    // name would break the DAT, while backslashes and UTF-8 pass through.
    return "<game name=\"" + name + "\"><rom name=\"" + file + "\" " + attributes + "/></game>\n";
}

std::string sized(const std::string& crc, const std::string& more = "")
{
    // The space before more is added only where there is more: sized(same_crc, "status=\"good\"")
    // gives size="5000" crc="12345678" status="good".
    return "size=\"" + std::to_string(image_size) + "\" " + crc + (more.empty() ? "" : " " + more);
}

// A DAT whose header is called name (none where empty) holding games.
std::string logiqx(const std::string& name, const std::vector<std::string>& games)
{
    std::string text = "<?xml version=\"1.0\"?>\n<datafile>\n";
    // With no header, the DAT has no name of its own, and the verdict falls back on the path that
    // verdict_on gave it, such as dat1.dat.
    if (!name.empty())
        text += "<header><name>" + name + "</name></header>\n";
    for (const std::string& one : games)
        text += one;
    return text + "</datafile>\n";
}

// The cases fill this by position, so the members with defaults come last, and a case that sets
// image has to spell out known before it.
struct verdict_case {
    const char* what;
    std::vector<std::string> dats;  // read as dat1.dat, dat2.dat, ...
    std::string line;
    bool known = true;              // the image's CRC-32 was computed
    std::string image = "iso.dat";  // as given
};

// Parses the DATs with the program's own reader but fills in the image's digests by hand, so no
// image is read: judge_image sees only image_size and these digests, and verdict_line puts its
// result into words.
std::string verdict_on(const verdict_case& c)
{
    std::vector<dat::datafile> dats;
    for (const std::string& text : c.dats) {
        // The size is taken before the DAT is added, so the first is dat1.dat. The number follows
        // the order in the case, which is also the order in which matches are named.
        const std::string path = "dat" + std::to_string(dats.size() + 1) + ".dat";
        const std::vector<std::uint8_t> bytes(text.begin(), text.end());
        dat::read_result read = dat::read_dat_bytes(bytes, path);
        EXPECT_TRUE(read.dat) << dat::describe_failure(read.failure);
        // An ASSERT can't be used in a function that returns a string, so the failure is noted
        // above and this return keeps the empty result from being dereferenced below.
        if (!read.dat)
            return "";
        dats.push_back(std::move(*read.dat));
    }
    engine::image_digests digests;
    digests.asked = engine::image_crc32;
    digests.bytes = image_size;
    // The bytes stand in the order of the hex digits: crc="12345678" matches 0x12 first and 0x78
    // last.
    digests.values[engine::image_digest_index(engine::image_crc32)] = {0x12, 0x34, 0x56, 0x78};
    if (!c.known) {
        // The matching CRC-32 stays in values, so a verdict that ignored lost would report a match
        // here. The position, 4096, lies short of the image's 5000 bytes, as for a read that fails
        // part way.
        digests.lost = engine::digests_lost::read_failed;
        digests.lost_at = 4096;
    }
    return checker::verdict_line(checker::judge_image(dats, image_size, digests), c.image);
}

void expect_lines(const std::vector<verdict_case>& cases)
{
    for (const verdict_case& c : cases) {
        // The trace names the case for a failure inside verdict_on as well, such as a DAT that
        // doesn't parse.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(verdict_on(c), c.line);
    }
}

// Built when the program starts, from same_crc above it: constants of one source file are
// initialised from top to bottom, so this has to stay below the strings it uses.
const std::string verified_disc = game("Disc", "Disc.iso", sized(same_crc, "status=\"verified\""));
// It shares the image's CRC-32 and misses its size by one byte, so it shows that a digest alone
// doesn't match where the entry gives another size.
const std::string smaller = game("Small", "Small.iso", "size=\"4999\" " + same_crc);

// A good entry is named ahead of a bad dump even from a later DAT, but the bad dump still counts
// among the others: one of each gives "and 1 more entry". Entries of another size and nodump
// entries are not counted at all.
TEST(verdict_line, a_match_names_the_first_good_entry_and_counts_the_others)
{
    expect_lines({
        {"a match, with its entry's status",
         {logiqx("Good", {verified_disc})},
         "iso.dat: matches \"Disc\", file \"Disc.iso\", in Good (status: verified)"},
        {"a match with no status, in a DAT with no name of its own: its file's",
         {logiqx("", {game("Disc", "Disc.iso", sized(same_crc))})},
         "iso.dat: matches \"Disc\", file \"Disc.iso\", in dat1.dat"},
        {"two matches: the first named",
         {logiqx("Good", {verified_disc, game("Again", "Again.iso", sized(same_crc))})},
         "iso.dat: matches \"Disc\", file \"Disc.iso\", in Good (status: verified), and 1 more "
         "entry"},
        {"matches in the second DAT, the first holding another size",
         {logiqx("First", {smaller}),
          logiqx("Second", {game("Disc", "Disc.iso", sized(same_crc)),
                            game("Again", "Again.iso", sized(same_crc)),
                            game("Third", "Third.iso", sized(same_crc))})},
         "iso.dat: matches \"Disc\", file \"Disc.iso\", in Second, and 2 more entries"},
        {"a bad dump before a good entry: the good one named",
         {logiqx("Bad", {game("Bad Disc", "Bad.iso", sized(same_crc, "status=\"baddump\""))}),
          logiqx("Good", {game("Disc", "Disc.iso", sized(same_crc, "status=\"good\""))})},
         "iso.dat: matches \"Disc\", file \"Disc.iso\", in Good (status: good), and 1 more entry"},
        {"only a bad dump, and a nodump entry, which never matches",
         {logiqx("Bad", {game("Bad Disc", "Bad.iso", sized(same_crc, "status=\"baddump\"")),
                         game("Lost Disc", "Lost.iso", sized(same_crc, "status=\"nodump\""))})},
         "iso.dat: is a bad dump: matches \"Bad Disc\", file \"Bad.iso\", in Bad (status: "
         "baddump)"},
        {"bad dumps alone, in two DATs: the first in the DATs' order named",
         {logiqx("Bad", {game("Bad Disc", "Bad.iso", sized(same_crc, "status=\"baddump\"")),
                         game("Worse Disc", "Worse.iso", sized(same_crc, "status=\"baddump\""))}),
          logiqx("Also Bad",
                 {game("Last Disc", "Last.iso", sized(same_crc, "status=\"baddump\""))})},
         "iso.dat: is a bad dump: matches \"Bad Disc\", file \"Bad.iso\", in Bad (status: "
         "baddump), and 2 more entries"},
        {"a match on its digest alone, by an entry with no size",
         {logiqx("Sizeless", {game("Disc", "Disc.iso", same_crc)})},
         "iso.dat: matches \"Disc\", file \"Disc.iso\", in Sizeless"},
    });
}

// The line ends at the size only where no entry could match. An entry with no size is still
// compared by digest, so it turns the line to "none has its digests" and is counted apart: one of
// the size and two without give "1 entry has" and "2 give none".
TEST(verdict_line, no_match_says_what_was_compared)
{
    expect_lines({
        {"no entry of its size",
         {logiqx("Small", {smaller})},
         "iso.dat: no entry of the DAT has its size, 5000 bytes"},
        {"no entry of its size in two DATs",
         {logiqx("Small", {smaller}),
          logiqx("Large", {game("Large", "Large.iso", "size=\"5001\" " + same_crc)})},
         "iso.dat: no entry of 2 DATs has its size, 5000 bytes"},
        {"one entry of its size, with other digests",
         {logiqx("Other", {game("Other", "Other.iso", sized(other_crc))})},
         "iso.dat: 1 entry has its size, 5000 bytes, but none has its digests"},
        {"two entries of its size, with other digests",
         {logiqx("Other", {game("Other", "Other.iso", sized(other_crc)),
                           game("Another", "Another.iso", sized(other_crc))})},
         "iso.dat: 2 entries have its size, 5000 bytes, but none has its digests"},
        {"none of its size, one with no size",
         {logiqx("Sizeless", {game("Other", "Other.iso", other_crc), smaller})},
         "iso.dat: no entry has its size, 5000 bytes, and 1 gives none, but none has its digests"},
        {"one of its size, two with no size",
         {logiqx("Sizeless",
                 {game("Other", "Other.iso", sized(other_crc)), game("One", "One.iso", other_crc),
                  game("Two", "Two.iso", other_crc)})},
         "iso.dat: 1 entry has its size, 5000 bytes, and 2 give none, but none has its digests"},
    });
}

// Lost digests matter only once an entry of the image's size needs them. Where the sizes already
// rule out every entry, the verdict is the same as with known digests.
TEST(verdict_line, none_where_the_digests_it_needs_are_unknown)
{
    expect_lines({
        {"digests unknown",
         {logiqx("Good", {verified_disc})},
         "iso.dat: no verdict from the DAT: its digests are unknown",
         false},
        {"digests unknown, but no entry of its size: that needs none",
         {logiqx("Small", {smaller})},
         "iso.dat: no entry of the DAT has its size, 5000 bytes",
         false},
    });
}

TEST(verdict_line, escapes_every_name_it_shows)
{
    // Controls and the line separators as escapes, a byte that is no UTF-8
    // as \xHH, and a backslash doubled only where an escape's letter follows
    // it. XML attributes hold no raw C0 control, and Windows' XML reader
    // makes a reference to one a space: those come with the image's name.
    const std::string escaped = game("x\u0085y", "C:\\new.iso", sized(same_crc));
    // Each expected line has two layers of escapes: "\\n" is a backslash and an n in the output,
    // while "\n" in a given name is a real newline. C:\new.iso gets its backslash doubled because
    // \n would read as an escape; C:\Images keeps its own, since no escape starts with \I.
    expect_lines({
        {"the image's name, in a match",
         {logiqx("Good", {game("Disc", "Disc.iso", sized(same_crc))})},
         "up\\nload\\t\\x1b[2J\\x7f\\xff.iso: matches \"Disc\", file \"Disc.iso\", in Good",
         true,
         "up\nload\t\x1b[2J\x7f\xff.iso"},
        {"the image's name, in another verdict",
         {logiqx("Small", {smaller})},
         "a\\rb.iso: no entry of the DAT has its size, 5000 bytes",
         true,
         "a\rb.iso"},
        {"the image's name, with no verdict",
         {logiqx("Good", {escaped})},
         "a\\nb.iso: no verdict from the DAT: its digests are unknown",
         false,
         "a\nb.iso"},
        {"the game's, the file's and the DAT's names",
         {logiqx("p\u2028q\u2029", {escaped})},
         "iso.dat: matches \"x\\u0085y\", file \"C:\\\\new.iso\", in p\\u2028q\\u2029"},
        {"names whose backslashes are left as they are",
         {logiqx("", {game("C:\\Images", "\\\\.\\PhysicalDrive0", sized(same_crc))})},
         "C:\\Images\\verified_disc.iso: matches \"C:\\Images\", file \"\\\\.\\PhysicalDrive0\", "
         "in "
         "dat1.dat",
         true,
         "C:\\Images\\verified_disc.iso"},
    });
}

}  // namespace
