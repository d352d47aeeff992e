// DAT files read plain and zipped, hostile ones refused, and images matched.
// The fixtures' digests are Python's (hashlib, zlib.crc32) of the contents
// named beside each; the zips are made by tests/dat/make_zips.py.
#include "dat/dat.h"
#include "dat_parts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The build passes in the folder of the fixtures as a string; file_bytes adds the slash after it.
const std::string fixtures = QUORVEL_DAT_FIXTURES;

// Reads in binary, as a zip must arrive byte for byte and line ends mustn't be translated. A
// missing file fails the test but still returns an empty vector, since ASSERT can't be used in a
// function that returns a value.
std::vector<std::uint8_t> file_bytes(const std::string& name)
{
    std::ifstream in(fixtures + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Failures of such a text carry the path test.dat, which the test of error lines checks.
dat::read_result read_text(const std::string& text)
{
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return dat::read_dat_bytes(bytes, "test.dat");
}

// Two hex digits make a byte, in the order written: "ac331f72" starts with 0xac. The length is
// checked against the array's own first, so a digest pasted short fails instead of being read past
// its end.
template <std::size_t n> void decode(const std::string& hex, std::array<std::uint8_t, n>& out)
{
    ASSERT_EQ(hex.size(), 2 * n);
    for (std::size_t k = 0; k < n; ++k)
        out[k] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * k, 2), nullptr, 16));
}

// An image's digests; an empty one is not computed.
dat::digests image(const std::string& crc, const std::string& md5, const std::string& sha1,
                   const std::string& sha256 = "")
{
    // given has a bit for each digest computed; the bytes of a digest whose bit is clear don't
    // count.
    dat::digests out;
    if (!crc.empty()) {
        decode(crc, out.crc32);
        out.given |= dat::digest_crc32;
    }
    if (!md5.empty()) {
        decode(md5, out.md5);
        out.given |= dat::digest_md5;
    }
    if (!sha1.empty()) {
        decode(sha1, out.sha1);
        out.given |= dat::digest_sha1;
    }
    if (!sha256.empty()) {
        decode(sha256, out.sha256);
        out.given |= dat::digest_sha256;
    }
    return out;
}

// The cue sheet: b'FILE "Alpha (Track 1).bin" BINARY\n  TRACK 01 MODE1/2352\n'
const dat::digests cue = image("ac331f72", "ca207325cfe1cfc6e67b35286b418781",
                               "072c47c4a79b96998c9e9b90767b68fa432f9b12");
// b"track one data " * 20
const dat::digests track_1 = image(
    "2edf0e57", "1906bfaa2c739e730bb28c82303f2aab", "1c3211962153eb3f89b51f3735f5f2c81c1b1323",
    "1c30a3046f3cba867958ee9560a1682f2cbd91c3737f5fdce989e079af0b4fb9");
// b"track two: 0123456789abcdefghij", 31 bytes
const dat::digests track_2 = image("3d9cc24b", "a1b48647a50e9a10281f7b48848ad0c4",
                                   "9254ef4a37453aa511f2ed86a58bf7f1a95bb4a7");
// b"beta disc image: 0123456789abcd", 31 bytes too
const dat::digests beta = image("51aea93e", "554bbd829d0d85274e6d8e8f25253f0b",
                                "32030d1a5c40ab533cd748bcc22f5b9f6b63d114");
// b"gamma, listed by sha1 alone", 27 bytes
const dat::digests gamma = image("", "", "aabf7740a3dded201bb72d45854ace1e0056b431");

// Gives an empty DAT after a failed read, so a caller runs into failed checks rather than an empty
// optional.
dat::datafile read_fixture()
{
    dat::read_result read = dat::read_dat_bytes(file_bytes("fixture.dat"), "fixture.dat");
    EXPECT_TRUE(read.dat) << dat::describe_failure(read.failure);
    return read.dat ? std::move(*read.dat) : dat::datafile{};
}

TEST(read_dat, gives_the_header_games_and_roms_with_entities_decoded)
{
    const dat::datafile fixture = read_fixture();
    EXPECT_EQ(fixture.name, "Fixture Discs & Friends");
    // Games stand in the order of the file. The second name is split after \xA9 because the hex
    // escape would take in the d that follows.
    EXPECT_EQ(fixture.games, (std::vector<std::string>{"Alpha & Omega (Disc 1)",
                                                       "Beta <Demo> \"\xC3\xA9"
                                                       "dition\"",
                                                       "Gamma"}));
    // Stops here on a wrong count, since the lines below index into roms.
    ASSERT_EQ(fixture.roms.size(), 5U);
    EXPECT_EQ(fixture.roms[1].name, "Alpha & Omega (Disc 1) (Track 1).bin");
    // A rom refers to its game by its index in games.
    EXPECT_EQ(fixture.roms[1].game, 0U);
    EXPECT_EQ(fixture.roms[1].size, 300U);
    EXPECT_EQ(fixture.roms[1].status, "verified");
    EXPECT_EQ(fixture.roms[1].expected.given, dat::all_digests);
    EXPECT_EQ(fixture.roms[1].expected.sha256, track_1.sha256);  // written in uppercase
    EXPECT_EQ(fixture.roms[3].game, 1U);
    EXPECT_EQ(fixture.roms[3].status, "baddump");
    EXPECT_EQ(fixture.roms[4].expected.given, unsigned{dat::digest_sha1});
    EXPECT_EQ(fixture.roms[4].status, "");
}

TEST(match_image, names_the_entry_the_image_matches_or_says_why_none)
{
    std::vector<dat::datafile> dats;
    dats.push_back(read_fixture());
    // One bit of md5 is off while crc and sha1 still agree: two right digests don't outweigh a
    // wrong one.
    dat::digests other = beta;
    other.md5[0] ^= 1;
    // The sha256 bytes stay right and only their bit goes, so a match that looked at bytes not
    // marked as given would show.
    dat::digests track_1_without_sha256 = track_1;
    track_1_without_sha256.given &= ~unsigned{dat::digest_sha256};
    // The change is in the last byte, so a comparison that ends early would miss it.
    dat::digests track_1_other_sha256 = track_1;
    track_1_other_sha256.sha256[31] ^= 0x80;
    struct expectation {
        const char* what;
        std::uint64_t size;
        dat::digests digests;
        dat::verdict_kind kind;
        // Counts the entries of the image's size, whatever their digests. It is above 0 when
        // digests disagree, and 0 when the size alone rules out a match.
        std::size_t entries_of_size;
        const char* rom;  // the one match, where there is one
        const char* game;
        const char* status;
    };
    // An entry matches when its size is the image's and each digest it lists was computed and
    // agrees. Digests it doesn't list are ignored: Gamma lists sha1 alone and matches an image
    // that has a crc too. A listed digest that was not computed rules the match out, as track 1
    // without sha256 shows.
    const std::vector<expectation> cases = {
        {"a game's first file", 56, cue, dat::verdict_kind::matched, 1,
         "Alpha & Omega (Disc 1).cue", "Alpha & Omega (Disc 1)", ""},
        {"a track, from uppercase hex", 300, track_1, dat::verdict_kind::matched, 1,
         "Alpha & Omega (Disc 1) (Track 1).bin", "Alpha & Omega (Disc 1)", "verified"},
        {"one of two entries of a size", 31, track_2, dat::verdict_kind::matched, 2,
         "Alpha & Omega (Disc 1) (Track 2).bin", "Alpha & Omega (Disc 1)", ""},
        {"the other of them", 31, beta, dat::verdict_kind::matched, 2, "Beta.iso",
         "Beta <Demo> \"\xC3\xA9"
         "dition\"",
         "baddump"},
        {"an entry that gives sha1 alone", 27, gamma, dat::verdict_kind::matched, 1, "Gamma.iso",
         "Gamma", ""},
        {"more digests than the entry gives", 27,
         image("52f65c1e", "", "aabf7740a3dded201bb72d45854ace1e0056b431"),
         dat::verdict_kind::matched, 1, "Gamma.iso", "Gamma", ""},
        {"one digest of three differs", 31, other, dat::verdict_kind::no_digests_agree, 2, nullptr,
         nullptr, nullptr},
        {"a digest the entry gives is not computed", 300, track_1_without_sha256,
         dat::verdict_kind::no_digests_agree, 1, nullptr, nullptr, nullptr},
        {"only sha256 differs", 300, track_1_other_sha256, dat::verdict_kind::no_digests_agree, 1,
         nullptr, nullptr, nullptr},
        {"the right digests at another size", 57, cue, dat::verdict_kind::no_entry_of_size, 0,
         nullptr, nullptr, nullptr},
    };
    for (const expectation& c : cases) {
        SCOPED_TRACE(c.what);
        const dat::verdict verdict = dat::match_image(dats, c.size, c.digests);
        EXPECT_EQ(verdict.kind, c.kind);
        EXPECT_EQ(verdict.entries_of_size, c.entries_of_size);
        // A null rom means that no match is expected, so there is nothing further to look at.
        if (c.rom == nullptr) {
            EXPECT_TRUE(verdict.matches.empty());
            continue;
        }
        ASSERT_EQ(verdict.matches.size(), 1U);
        // A match points into the DATs it was given, so they must outlive the verdict and the
        // vector mustn't grow meanwhile.
        EXPECT_EQ(verdict.matches[0].dat, &dats[0]);
        EXPECT_EQ(verdict.matches[0].dat->name, "Fixture Discs & Friends");
        EXPECT_EQ(verdict.matches[0].entry->name, c.rom);
        EXPECT_EQ(dat::game_name(verdict.matches[0]), c.game);
        EXPECT_EQ(verdict.matches[0].entry->status, c.status);
    }
}

TEST(match_image, searches_every_dat_given)
{
    // A second DAT: Gamma's file again under another game, and another
    // file of its size.
    dat::read_result second = read_text(R"dat(<?xml version="1.0"?>
<datafile><header><name>Second</name></header>
<game name="Gamma (Rerelease)">
  <rom name="Other.iso" size="27" sha1="0000000000000000000000000000000000000000"/>
  <rom name="Gamma.iso" size="27" md5="C9082ABFCBD6775CFEFF9846E946845A" sha1="aabf7740a3dded201bb72d45854ace1e0056b431"/>
</game></datafile>)dat");
    ASSERT_TRUE(second.dat) << dat::describe_failure(second.failure);
    std::vector<dat::datafile> dats;
    dats.push_back(read_fixture());
    dats.push_back(std::move(*second.dat));

    // Gamma lists sha1 in the first DAT and md5 as well in the second: the union is both.
    EXPECT_EQ(dat::digests_needed(dats, 27), unsigned{dat::digest_md5 | dat::digest_sha1});
    const dat::verdict both = dat::match_image(
        dats, 27,
        image("", "c9082abfcbd6775cfeff9846e946845a", "aabf7740a3dded201bb72d45854ace1e0056b431"));
    ASSERT_EQ(both.kind, dat::verdict_kind::matched);
    // Gamma twice and Other.iso, which counts here by its size but isn't among the matches.
    EXPECT_EQ(both.entries_of_size, 3U);
    ASSERT_EQ(both.matches.size(), 2U);
    EXPECT_EQ(both.matches[0].dat->name, "Fixture Discs & Friends");
    EXPECT_EQ(both.matches[1].dat->name, "Second");
    EXPECT_EQ(dat::game_name(both.matches[1]), "Gamma (Rerelease)");

    // Without md5 only the first DAT's entry can be matched.
    const dat::verdict first = dat::match_image(dats, 27, gamma);
    ASSERT_EQ(first.matches.size(), 1U);
    EXPECT_EQ(first.matches[0].dat, &dats[0]);
}

TEST(digests_needed, unites_the_digests_of_the_entries_of_the_size)
{
    std::vector<dat::datafile> dats;
    dats.push_back(read_fixture());
    EXPECT_EQ(dat::digests_needed(dats, 300), dat::all_digests);
    // Two entries are 31 bytes long and neither lists sha256, so there is no need to compute it.
    EXPECT_EQ(dat::digests_needed(dats, 31),
              unsigned{dat::digest_crc32 | dat::digest_md5 | dat::digest_sha1});
    EXPECT_EQ(dat::digests_needed(dats, 27), unsigned{dat::digest_sha1});
    // 0 tells a caller that no digest can lead to a match at this size.
    EXPECT_EQ(dat::digests_needed(dats, 28), 0U);
    EXPECT_EQ(dat::digests_needed({}, 27), 0U);
}

TEST(read_dat, reads_a_zipped_dat_as_the_plain_one)
{
    const dat::datafile plain = read_fixture();
    for (const char* name : {"one.zip", "folder.zip"}) {
        SCOPED_TRACE(name);
        const dat::read_result read = dat::read_dat_bytes(file_bytes(name), name);
        // What to expect depends on the build: without zip support the read must fail and advise
        // unzipping, and the comparison with the plain DAT is passed over.
        if (!dat::reads_zipped_dats()) {
            ASSERT_FALSE(read.dat);
            EXPECT_NE(read.failure.what.find("unzip it first"), std::string::npos)
                << read.failure.what;
            continue;
        }
        ASSERT_TRUE(read.dat) << dat::describe_failure(read.failure);
        EXPECT_EQ(read.dat->name, plain.name);
        EXPECT_EQ(read.dat->games, plain.games);
        ASSERT_EQ(read.dat->roms.size(), plain.roms.size());
        for (std::size_t k = 0; k < plain.roms.size(); ++k)
            EXPECT_EQ(read.dat->roms[k].name, plain.roms[k].name);
    }
}

TEST(read_dat, refuses_a_zip_that_is_not_one_sound_dat)
{
    struct expectation {
        const char* zip;
        const char* what;
    };
    const std::vector<expectation> cases = {
        {"two.zip", "more than one file (Fixture Discs.dat and Other Discs.dat)"},
        {"empty.zip", "holds no file"},
        {"damaged.zip", "the zip is damaged"},
        {"claims_2gib.zip", "larger than a DAT may be (1 GiB)"},
    };
    for (const expectation& c : cases) {
        SCOPED_TRACE(c.zip);
        const dat::read_result read = dat::read_dat_bytes(file_bytes(c.zip), c.zip);
        ASSERT_FALSE(read.dat);
        EXPECT_EQ(read.failure.path, c.zip);
        EXPECT_EQ(read.failure.line, 0U);
        // A build that reads no zip gives the same advice for each of them, whatever is wrong
        // inside.
        const std::string want = dat::reads_zipped_dats() ? c.what : "unzip it first";
        EXPECT_NE(read.failure.what.find(want), std::string::npos) << read.failure.what;
    }
}

TEST(unpack_zip, holds_the_limit_on_what_is_inflated_not_on_what_the_zip_claims)
{
    if (!dat::reads_zipped_dats())
        GTEST_SKIP() << "this build reads no zip";
    // 1114112 bytes inflated, 100 claimed.
    const std::vector<std::uint8_t> zip = file_bytes("claims_less.zip");
    std::vector<std::uint8_t> unpacked;
    std::string member;
    std::string what;
    // The claim of 100 passes a limit of 1000, so only a count kept while inflating can stop the
    // 1114112 bytes.
    EXPECT_FALSE(dat::unpack_zip(zip, 1000, unpacked, member, what));
    EXPECT_EQ(what, "the file in the zip is larger than a DAT may be (1000 bytes)");
    // The member is named even on failure, so a message can tell which file it was.
    EXPECT_EQ(member, "big.dat");
    // One byte past the limit is enough to know it was crossed; unpacked may not grow further,
    // however much the zip holds.
    EXPECT_LE(unpacked.size(), 1001U);

    // The claim is 100 bytes: that is refused under a limit below it.
    EXPECT_FALSE(dat::unpack_zip(file_bytes("one.zip"), 1418, unpacked, member, what));
    // 1419 is enough where 1418 was not: a file exactly as large as the limit still passes.
    EXPECT_TRUE(dat::unpack_zip(file_bytes("one.zip"), 1419, unpacked, member, what)) << what;
    // What the earlier calls left in unpacked is replaced, not added to.
    EXPECT_EQ(unpacked, file_bytes("fixture.dat"));
}

// A file whose content must never reach a result.
struct secret_file {
    std::filesystem::path path;
    secret_file()
    {
        path = std::filesystem::temp_directory_path() /
               ("quorvel-dat-secret-" + std::to_string(std::rand()) + ".txt");
        // Each stream is a temporary that closes at the end of its statement, so both files are
        // complete before a parser could open them.
        std::ofstream(path) << "TOP-SECRET-CONTENT";
        // The DTD declares leak with the same content, so loading it would show just as loading
        // the text file would.
        std::ofstream(path.string() + ".dtd") << "<!ENTITY leak \"TOP-SECRET-CONTENT\">\n";
    }
    ~secret_file()
    {
        std::filesystem::remove(path);
        std::filesystem::remove(path.string() + ".dtd");
    }
    // A copy would delete the files while the first object still needs them.
    secret_file(const secret_file&) = delete;
    secret_file& operator=(const secret_file&) = delete;
    std::string url() const { return "file://" + path.generic_string(); }
};

TEST(read_dat, never_loads_an_entity_or_dtd_and_never_expands_one)
{
    // Must live through the loop: if the files were gone, an attempt to load them would fail and
    // look like a refusal.
    const secret_file secret;
    // A sound rom element, so the entity is all there is to refuse.
    const std::string rom = R"(<rom name="x" size="1" crc="00000000"/>)";
    // Ten of the one before in each: "ha" a billion times over in l9.
    std::string laughs = "<!ENTITY l0 \"ha\">\n";
    // Each step multiplies by ten, so l9 stands for 10 to the 9th times two bytes, some 2 GB, out
    // of less than 1 KB of text.
    for (int k = 1; k <= 9; ++k) {
        laughs += "<!ENTITY l" + std::to_string(k) + " \"";
        for (int n = 0; n < 10; ++n)
            laughs += "&l" + std::to_string(k - 1) + ";";
        laughs += "\">\n";
    }
    // A DAT that uses a declared entity is refused whole, even where the value is just Alpha. In
    // the case over several lines, &amp;, &#38; and &lt; stand before &leak; and must not hide it.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"an external entity naming a local file",
         "<!DOCTYPE datafile [\n<!ENTITY leak SYSTEM \"" + secret.url() +
             "\">\n]>\n<datafile><game name=\"&leak;\">" + rom + "</game></datafile>\n"},
        {"an external DTD naming a local file, and its entity",
         "<!DOCTYPE datafile SYSTEM \"" + secret.url() +
             ".dtd\">\n<datafile><game name=\"&leak;\">" + rom + "</game></datafile>\n"},
        {"an external DTD's entity in text",
         "<!DOCTYPE datafile PUBLIC \"-//Fixture//DTD Disc Datafile//EN\" \"" + secret.url() +
             ".dtd\">\n<datafile><header><name>&leak;</name></header></datafile>\n"},
        {"an undeclared entity among predefined ones, in a tag over lines",
         "<!DOCTYPE datafile SYSTEM \"" + secret.url() +
             ".dtd\">\n<datafile><game\nname=\"&amp;&#38;&lt;\"\nid=\"&leak;\">" + rom +
             "</game></datafile>\n"},
        {"a parameter entity naming a local file",
         "<!DOCTYPE datafile [\n<!ENTITY % dtd SYSTEM \"" + secret.url() +
             ".dtd\">\n%dtd;\n]>\n<datafile><game name=\"&leak;\">" + rom + "</game></datafile>\n"},
        {"nested expansion", "<!DOCTYPE datafile [\n" + laughs +
                                 "]>\n<datafile><game name=\"&l9;\">" + rom +
                                 "</game></datafile>\n"},
        {"an internal entity", "<!DOCTYPE datafile [\n<!ENTITY name \"Alpha\">\n]>\n"
                               "<datafile><game name=\"&name;\">" +
                                   rom + "</game></datafile>\n"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        const dat::read_result read = read_text("<?xml version=\"1.0\"?>\n" + text);
        // Reading on without the reference would give a wrong game name with no word of it, so
        // that counts as a failure too.
        ASSERT_FALSE(read.dat) << "read with the game names: "
                               << ::testing::PrintToString(read.dat->games);
        EXPECT_NE(read.failure.line, 0U);
        const std::string described = dat::describe_failure(read.failure);
        // The message mustn't carry the content out either, say by quoting the value it refused.
        EXPECT_EQ(described.find("TOP-SECRET"), std::string::npos) << described;
        // l0 is "ha", so two in a row would mean that expansion had begun.
        EXPECT_EQ(described.find("haha"), std::string::npos) << described;
    }
}

TEST(read_dat, says_what_broke_and_on_which_line)
{
    const std::string head = "<?xml version=\"1.0\"?>\n<datafile>\n<game name=\"A\">\n";
    struct expectation {
        const char* what;
        std::string text;
        std::uint64_t line;
        const char* says;  // nullptr: the XML library's words
        // Where the library may put an end it reaches early on the last
        // line or at the end past it: the line before, too.
        bool or_the_line_before = false;
    };
    const std::vector<expectation> cases = {
        {"a rom outside a game",
         "<?xml version=\"1.0\"?>\n<datafile>\n<header/>\n<rom name=\"a\" size=\"1\"/>\n", 4,
         "a <rom> is outside a <game>"},
        {"a crc of 7 digits",
         head + "<rom name=\"a\" size=\"1\"/>\n<rom name=\"b\" size=\"1\" crc=\"0123456\"/>\n", 5,
         "the crc of a <rom> is not 8 hex digits: \"0123456\""},
        {"an md5 that is no hex",
         head + "<rom name=\"a\" size=\"1\" md5=\"0123456789abcdef0123456789abcdeg\"/>\n", 4,
         "the md5 of a <rom> is not 32 hex digits"},
        {"a negative size", head + "<rom name=\"a\" size=\"-1\"/>\n", 4,
         "the size of a <rom> is no number of bytes: \"-1\""},
        {"a size past 64 bits", head + "\n<rom name=\"a\" size=\"18446744073709551616\"/>\n", 5,
         "the size of a <rom> is no number of bytes"},
        {"a rom without size", head + "<rom name=\"a.bin\"/>\n", 4,
         "the <rom> \"a.bin\" has no size"},
        {"a rom without name", head + "<rom size=\"1\"/>\n", 4, "a <rom> has no name"},
        {"a game without name", "<datafile>\n\n<game>\n", 3, "a <game> has no name"},
        {"another root", "<?xml version=\"1.0\"?>\n\n<html><datafile/></html>\n", 3,
         "its root element is <html>, not <datafile>"},
        {"a file cut short", head + "<rom name=\"a\" size=\"1\"/>\n<rom name=\"b\" si", 5, nullptr},
        {"an element left open", head + "<rom name=\"a\" size=\"1\"/>\n", 5, nullptr, true},
        {"a mismatched tag", head + "</datafile>\n", 4, nullptr},
        {"no XML at all", "\n\nthis is no DAT\n", 3, nullptr},
        {"an empty file", "", 1, nullptr},
    };
    for (const expectation& c : cases) {
        SCOPED_TRACE(c.what);
        const dat::read_result read = read_text(c.text);
        ASSERT_FALSE(read.dat);
        EXPECT_EQ(read.failure.path, "test.dat");
        EXPECT_TRUE(read.failure.line == c.line ||
                    (c.or_the_line_before && read.failure.line + 1 == c.line))
            << "line " << read.failure.line << ": " << read.failure.what;
        EXPECT_FALSE(read.failure.what.empty());
        // The library's wording may differ between its versions, so for those cases it is enough
        // that there is a message.
        if (c.says != nullptr) {
            EXPECT_NE(read.failure.what.find(c.says), std::string::npos) << read.failure.what;
        }
    }
}

TEST(read_dat, passes_over_what_a_dat_may_hold_beside_its_entries)
{
    // Holds a byte order mark, a comment, CDATA, and elements and attributes that give no entry.
    // The datafile element is left open, so each read below can finish it in its own way.
    const std::string body =
        "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- made by hand -->\n<datafile>"
        "<header><name>N<![CDATA[ & ]]>M</name><tool_options forcepacking=\"unzip\"/></header>"
        "<game name=\"A\" cloneof=\"B\"><release name=\"A\" region=\"EUR\"/>"
        "<rom name=\"a\" size=\"0\" crc=\"\" serial=\"X-1\"/><sample name=\"s\"/></game>";
    const dat::read_result fine = read_text(body + "</datafile>");
    ASSERT_TRUE(fine.dat) << dat::describe_failure(fine.failure);
    // The name is made of three pieces, N, then " & " from the CDATA, then M, which must be joined
    // and not overwrite each other.
    EXPECT_EQ(fine.dat->name, "N & M");
    // Neither the release nor the sample counts as an entry, and a size of 0 is accepted.
    ASSERT_EQ(fine.dat->roms.size(), 1U);
    EXPECT_EQ(fine.dat->roms[0].expected.given, 0U);  // an empty crc is none

    // But a <rom> is a game's, however deep it is put elsewhere.
    const dat::read_result nested =
        read_text(body + "<other><rom name=\"nested\" size=\"1\"/></other></datafile>");
    // The game is closed before the unknown element opens. Passing over that element doesn't mean
    // passing over a rom inside it.
    ASSERT_FALSE(nested.dat);
    EXPECT_NE(nested.failure.what.find("outside a <game>"), std::string::npos);
}

TEST(read_dat_file, reads_the_file_named_and_names_it_in_a_failure)
{
    const dat::read_result read = dat::read_dat_file(fixtures + "/fixture.dat");
    ASSERT_TRUE(read.dat) << dat::describe_failure(read.failure);
    // The path is kept as it was given.
    EXPECT_EQ(read.dat->path, fixtures + "/fixture.dat");
    EXPECT_EQ(read.dat->roms.size(), 5U);

    const std::string missing = fixtures + "/no such.dat";
    const dat::read_result failed = dat::read_dat_file(missing);
    ASSERT_FALSE(failed.dat);
    EXPECT_EQ(failed.failure.path, missing);
    EXPECT_EQ(failed.failure.line, 0U);
    // rfind from 0 finds the text only at the very start. What follows the second colon is left
    // open, as the system's words vary.
    EXPECT_EQ(dat::describe_failure(failed.failure).rfind(missing + ": can't be read: ", 0), 0U)
        << dat::describe_failure(failed.failure);
}

TEST(describe_failure, names_the_file_the_member_and_the_line)
{
    // The fields are the path, the member in the zip, the line and what broke. An empty member and
    // a line of 0 are left out of the text.
    EXPECT_EQ(dat::describe_failure({"a.dat", "", 12, "a <rom> has no name"}),
              "a.dat: line 12: a <rom> has no name");
    EXPECT_EQ(dat::describe_failure({"b.zip", "b.dat", 3, "a <game> has no name"}),
              "b.zip (b.dat in the zip): line 3: a <game> has no name");
    EXPECT_EQ(dat::describe_failure({"c.zip", "", 0, "the zip holds no file"}),
              "c.zip: the zip holds no file");
}

}  // namespace
