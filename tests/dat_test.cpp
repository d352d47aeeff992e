// DAT files read plain, zipped and gzipped, hostile ones refused within
// their bounds, and images matched. The fixtures' digests are Python's
// (hashlib, zlib.crc32) of the contents named beside each; the zips and
// gzips are made by tests/dat/make_zips.py.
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

// The directory comes from a macro that the build has to define as a string. Helpers join file
// names to it with a slash.
const std::string fixtures = QUORVEL_DAT_FIXTURES;

// Binary mode keeps the bytes as they are on disk, which the zip and gzip fixtures need. A
// function that returns a value can't use ASSERT, so a file that won't open is reported and gives
// an empty vector, and the calling test goes on with that.
std::vector<std::uint8_t> file_bytes(const std::string& name)
{
    std::ifstream in(fixtures + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> bytes_of(const std::string& text)
{
    return {text.begin(), text.end()};
}

// The name "test.dat" is no file on disk. It is the path a failure carries, and a test below
// checks for it.
dat::read_result read_text(const std::string& text)
{
    return dat::read_dat_bytes(bytes_of(text), "test.dat");
}

// Memory handed over a piece at a time, counting what was asked for: how
// far a read got before it stopped.
struct counted_memory {
    // A view, not a copy: the vector it is made from has to live until the read is over.
    std::span<const std::uint8_t> bytes;
    // Bytes handed over so far, which is also the offset where the next piece begins.
    std::size_t given = 0;
};

// The callback that the reader pulls its bytes through. It returns how many bytes it copied, and 0
// once all are given. Memory can't fail to be read, so the trouble argument stays untouched.
std::int64_t read_counted(void* state, std::uint8_t* buffer, std::size_t length,
                          dat::read_trouble& /*trouble*/)
{
    auto& source = *static_cast<counted_memory*>(state);
    // The piece is cut to what is left, so given can reach the size but not pass it, and the
    // unsigned subtraction can't wrap. With 10 bytes held, 8 given and 64 asked for, 2 are copied.
    const std::size_t got = std::min(length, source.bytes.size() - source.given);
    std::copy_n(source.bytes.begin() + static_cast<std::ptrdiff_t>(source.given), got, buffer);
    source.given += got;
    return static_cast<std::int64_t>(got);
}

// Reads through the callback instead of from a whole buffer, so that a test can tell an early stop
// from a read to the end. The count in given is overwritten, not added to, so one variable can
// serve several reads.
dat::read_result read_counting(const std::vector<std::uint8_t>& bytes, std::size_t& given,
                               dat::interrupt_check interrupted = nullptr,
                               std::uint64_t limit = dat::max_dat_bytes)
{
    // Only the span is set here and the count starts at 0. A temporary vector passed by a caller
    // lives until the call's full expression ends, so the span stays valid throughout the read.
    counted_memory state{bytes};
    dat::read_result read = dat::read_dat_source({read_counted, nullptr, &state, -1}, "counted.dat",
                                                 interrupted, limit);
    // Taken whether the read succeeded or was refused, since the refusals are what the counts are
    // for.
    given = state.given;
    return read;
}

// The length check comes before any write. ASSERT returns from the function on failure, which is
// why the result goes through a parameter and the function returns void. Hex shorter than the
// array fills its front and leaves the rest as it was.
template <std::size_t n> void decode(const std::string& hex, std::array<std::uint8_t, n>& out)
{
    ASSERT_LE(hex.size(), 2 * n);
    // Two digits make one byte, in reading order: "ac331f72" gives ac, 33, 1f, 72 at places 0 to
    // 3.
    for (std::size_t k = 0; k < hex.size() / 2; ++k)
        out[k] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * k, 2), nullptr, 16));
}

// An image's digests; an empty one is not computed.
dat::digests image(const std::string& crc, const std::string& md5, const std::string& sha1,
                   const std::string& sha256 = "")
{
    dat::digests out;
    // The order has to be that of engine::image_digest_kinds, since one index k picks the text,
    // the place in values and the bit. The list holds four, so image_digest_count may not be
    // larger.
    const std::string* given[] = {&crc, &md5, &sha1, &sha256};
    for (std::size_t k = 0; k < engine::image_digest_count; ++k) {
        // Skipping leaves the bit in given clear, which is what marks a digest as not computed.
        // The bytes in values don't tell.
        if (given[k]->empty())
            continue;
        decode(*given[k], out.values[k]);
        out.given |= engine::image_digest_kinds[k].bit;
    }
    return out;
}

// The index of the sha256 within values, for the tests that look at or alter that digest alone.
constexpr std::size_t sha256_place = engine::image_digest_index(engine::image_sha256);
// What the two entries of 31 bytes in the fixture ask for between them.
constexpr unsigned crc_md5_sha1 = engine::image_crc32 | engine::image_md5 | engine::image_sha1;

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

// A fixture that can't be read is reported here and an empty datafile returned, so a caller fails
// on its own checks too instead of reaching into a result that isn't there.
dat::datafile read_fixture()
{
    dat::read_result read = dat::read_dat_bytes(file_bytes("fixture.dat"), "fixture.dat");
    EXPECT_TRUE(read.dat) << dat::describe_failure(read.failure);
    return read.dat ? std::move(*read.dat) : dat::datafile{};
}

// Names are looked up through the file, so the file and the game have to belong together. The
// strings built here are the list's own and can outlive both.
std::vector<std::string> game_names(const dat::datafile& file)
{
    std::vector<std::string> names;
    for (const dat::game& game : file.games)
        names.emplace_back(dat::game_name(file, game));
    return names;
}

std::vector<std::string> rom_names(const dat::datafile& file)
{
    std::vector<std::string> names;
    for (const dat::rom& entry : file.roms)
        names.emplace_back(dat::rom_name(file, entry));
    return names;
}

// The expected values mirror fixture.dat entry by entry, so an edit to that file has to be
// followed here and in the tests that match against it.
TEST(read_dat, gives_the_header_games_and_roms_with_entities_decoded)
{
    const dat::datafile fixture = read_fixture();
    EXPECT_EQ(fixture.name, "Fixture Discs & Friends");
    // The literal is split after \xA9 because a hex escape takes every hex digit that follows it,
    // and the d of "dition" is one. Joined, it would be read as a longer escape.
    EXPECT_EQ(game_names(fixture), (std::vector<std::string>{"Alpha & Omega (Disc 1)",
                                                             "Beta <Demo> \"\xC3\xA9"
                                                             "dition\"",
                                                             "Gamma"}));
    // Fatal, because the checks below index roms up to 4.
    ASSERT_EQ(fixture.roms.size(), 5U);
    // A game owns a run of the one list of roms, given by its start and length. The first has roms
    // 0 to 2, the second rom 3 and the third rom 4, which makes the five.
    EXPECT_EQ(fixture.games[0].first_rom, 0U);
    EXPECT_EQ(fixture.games[0].rom_count, 3U);
    EXPECT_EQ(fixture.games[2].first_rom, 4U);
    EXPECT_EQ(fixture.games[2].rom_count, 1U);
    const dat::rom& track = fixture.roms[1];
    EXPECT_EQ(dat::rom_name(fixture, track), "Alpha & Omega (Disc 1) (Track 1).bin");
    // The link the other way, from a rom to its game, is an index into games.
    EXPECT_EQ(track.game, 0U);
    EXPECT_EQ(track.size, 300U);
    EXPECT_TRUE(track.size_given);
    EXPECT_EQ(track.status, dat::rom_status::verified);
    EXPECT_EQ(track.given, engine::all_image_digests);
    // Written in uppercase.
    EXPECT_EQ(dat::expected_digests(fixture, track).values[sha256_place],
              track_1.values[sha256_place]);
    EXPECT_EQ(fixture.roms[3].game, 1U);
    EXPECT_EQ(fixture.roms[3].status, dat::rom_status::baddump);
    // This entry has no status and a single digest, so it shows that what is left out of the DAT
    // stays marked as absent instead of being taken as zeros.
    EXPECT_EQ(fixture.roms[4].given, unsigned{engine::image_sha1});
    EXPECT_EQ(fixture.roms[4].status, dat::rom_status::none);
    EXPECT_EQ(dat::status_name(dat::rom_status::baddump), "baddump");
    EXPECT_EQ(dat::status_name(dat::rom_status::none), "");
}

// The fixture is matched against images that differ in size or in one digest at a time. An entry
// matches when its size agrees and each digest it gives was computed and is equal.
TEST(match_image, names_the_entry_the_image_matches_or_says_why_none)
{
    // A match points into this vector, so it must not grow or go away while a verdict is in use.
    std::vector<dat::datafile> dats;
    dats.push_back(read_fixture());
    dat::digests other = beta;
    // Flips the lowest bit of the first byte, 0x55 to 0x54, so the crc and the sha1 still agree
    // and only the md5 speaks against the match. Place 1 is the md5's in the order that image()
    // uses.
    other.values[1][0] ^= 1;  // its md5
    dat::digests track_1_without_sha256 = track_1;
    // Only the bit is cleared and the right bytes stay in values. A matcher that compared bytes
    // without looking at given would still match, and the case would fail.
    track_1_without_sha256.given &= ~unsigned{engine::image_sha256};
    dat::digests track_1_other_sha256 = track_1;
    // The top bit of the last of the 32 bytes, 0xb9 to 0x39: a comparison that stopped short of
    // the whole digest would miss it.
    track_1_other_sha256.values[sha256_place][31] ^= 0x80;
    struct expectation {
        const char* what;
        std::uint64_t size;
        dat::digests digests;
        dat::verdict_kind kind;
        // Counts entries by size alone, whether or not their digests agree. The fixture has two of
        // 31 bytes, so each case of that size expects 2, also when nothing matches.
        std::size_t entries_of_size;
        const char* rom;  // the one match, where there is one
        const char* game;
        const char* status;
    };
    // The two kinds of miss are told apart by this count: with an entry of the size it is
    // no_digests_agree, and with none it is no_entry_of_size, as at 57 bytes, where the cue
    // sheet's right digests don't help. A digest the entry doesn't give, such as the crc passed
    // for Gamma, is passed over.
    const std::vector<expectation> cases = {
        {"a game's first file", 56, cue, dat::verdict_kind::matched, 1,
         "Alpha & Omega (Disc 1).cue", "Alpha & Omega (Disc 1)", ""},
        {"a track, from uppercase hex", 300, track_1, dat::verdict_kind::matched, 1,
         "Alpha & Omega (Disc 1) (Track 1).bin", "Alpha & Omega (Disc 1)", "verified"},
        {"one of two entries of a size", 31, track_2, dat::verdict_kind::matched, 2,
         "Alpha & Omega (Disc 1) (Track 2).bin", "Alpha & Omega (Disc 1)", ""},
        {"the other of them, a bad dump", 31, beta, dat::verdict_kind::matched_bad_dump, 2,
         "Beta.iso",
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
        // The cases without a match carry null for the game and the status as well, so they have
        // to leave the loop before those are compared.
        if (c.rom == nullptr) {
            EXPECT_TRUE(verdict.matches.empty());
            continue;
        }
        // Fatal, since matches[0] is used next.
        ASSERT_EQ(verdict.matches.size(), 1U);
        // The match names the caller's own datafile by address, not a copy of it.
        EXPECT_EQ(verdict.matches[0].dat, &dats[0]);
        EXPECT_EQ(verdict.matches[0].dat->name, "Fixture Discs & Friends");
        EXPECT_EQ(dat::rom_name(verdict.matches[0]), c.rom);
        EXPECT_EQ(dat::game_name(verdict.matches[0]), c.game);
        EXPECT_EQ(dat::status_name(verdict.matches[0].entry->status), c.status);
    }
}

TEST(match_image, follows_the_rule_for_each_kind_of_entry)
{
    // Each game names the entries an image of 31 bytes with beta's digests
    // (its crc 51aea93e) matches: "yes" in a rom's name.
    dat::read_result read = read_text(R"dat(<?xml version="1.0"?>
<datafile>
<game name="nodump"><rom name="no" size="31" crc="51aea93e" status="nodump"/></game>
<game name="empty digests"><rom name="no" size="31" crc="" md5="" sha1=""/></game>
<game name="baddump beside good">
  <rom name="yes bad" size="31" crc="51aea93e" status="baddump"/>
  <rom name="yes good" size="31" crc="51aea93e" status="good"/>
</game>
<game name="no size"><rom name="yes sizeless" crc="51aea93e"/><rom name="no" crc="00000000"/></game>
<game name="size disagrees"><rom name="no" size="32" crc="51aea93e"/></game>
<game name="empty size"><rom name="yes empty size" size="" crc="51aea93e"/></game>
</datafile>)dat");
    // The matching below needs the DAT, so the test ends here with the reader's own words if the
    // text was refused.
    ASSERT_TRUE(read.dat) << dat::describe_failure(read.failure);
    std::vector<dat::datafile> dats;
    dats.push_back(std::move(*read.dat));
    // Four entries have size 31: the nodump, the one with empty digests, and the bad and the good
    // dump. The first two can't match, since a nodump is left out whatever its crc and an entry
    // without digests has nothing to agree on. The crc alone decides for the others, as they give
    // nothing else.
    const dat::verdict both = dat::match_image(dats, 31, beta);
    std::vector<std::string> matched;
    // The comparison below takes the order as well: the two matches of the right size stand before
    // the two that give no size, which is also their order in the text.
    for (const dat::match& found : both.matches)
        matched.emplace_back(dat::rom_name(found));
    EXPECT_EQ(matched,
              (std::vector<std::string>{"yes bad", "yes good", "yes sizeless", "yes empty size"}));
    // A good entry beside the bad one: matched.
    EXPECT_EQ(both.kind, dat::verdict_kind::matched);
    // Every entry whose size agrees counts, whatever it gives: those of the
    // size, and apart those that give none.
    EXPECT_EQ(both.entries_of_size, 4U);
    // These are "yes sizeless", the "no" beside it with crc 00000000, and "yes empty size", whose
    // size="" counts as no size at all. The middle one is counted though its crc differs.
    EXPECT_EQ(both.entries_without_size, 3U);
    // Without its sizeless entries, size or not: the same image at 32 bytes
    // matches the one of that size and those that give none.
    EXPECT_EQ(dat::match_image(dats, 32, beta).matches.size(), 3U);

    // Only bad dumps matched.
    const dat::read_result bad = read_text(R"dat(<datafile>
<game name="a"><rom name="bad" size="31" crc="51aea93e" status="baddump"/></game>
<game name="b"><rom name="other" size="31" crc="00000000"/></game>
<game name="c"><rom name="nodump" size="31" crc="51aea93e" status="nodump"/></game>
</datafile>)dat");
    ASSERT_TRUE(bad.dat) << dat::describe_failure(bad.failure);
    // A span of one over the datafile inside the result, so no vector is needed. The matches point
    // into bad, which therefore has to outlive the verdict.
    const dat::verdict only_bad = dat::match_image(std::span(&*bad.dat, 1), 31, beta);
    // The entry of crc 00000000 disagrees and the nodump is left out, so no better match stands
    // beside the bad dump and the verdict says so.
    EXPECT_EQ(only_bad.kind, dat::verdict_kind::matched_bad_dump);
    ASSERT_EQ(only_bad.matches.size(), 1U);
    EXPECT_EQ(dat::rom_name(only_bad.matches[0]), "bad");

    // Nothing but a nodump entry and one without digests: nothing to match.
    const dat::read_result none = read_text(R"dat(<datafile><game name="a">
<rom name="nodump" size="31" crc="51aea93e" status="nodump"/><rom name="bare" size="31"/>
</game></datafile>)dat");
    ASSERT_TRUE(none.dat) << dat::describe_failure(none.failure);
    const dat::verdict nothing = dat::match_image(std::span(&*none.dat, 1), 31, beta);
    // Both entries have the size, so the answer is that no digests agree, although there were none
    // that could have.
    EXPECT_EQ(nothing.kind, dat::verdict_kind::no_digests_agree);
    EXPECT_EQ(nothing.entries_of_size, 2U);
    // Neither entry can match, so no digest is asked for: a caller would have nothing to compute
    // for such an image.
    EXPECT_EQ(dat::digests_needed(std::span(&*none.dat, 1), 31), 0U);
}

// Two DATs are searched in one call, and the verdict gathers the matches of both with one count of
// entries.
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
    // Both files are in place before the first search, as a later push_back could move them and
    // leave the matches pointing at nothing.
    dats.push_back(std::move(*second.dat));

    // The fixture's Gamma asks for sha1 and the second DAT's Gamma for md5 as well, and the union
    // is wanted. With sha1 alone the second one could not be matched.
    EXPECT_EQ(dat::digests_needed(dats, 27), unsigned{engine::image_md5 | engine::image_sha1});
    const dat::verdict both = dat::match_image(
        dats, 27,
        image("", "c9082abfcbd6775cfeff9846e946845a", "aabf7740a3dded201bb72d45854ace1e0056b431"));
    // Three entries have 27 bytes: Gamma in each DAT and Other.iso. The zero sha1 of Other.iso
    // disagrees, which leaves two matches, in the order the DATs were given.
    ASSERT_EQ(both.kind, dat::verdict_kind::matched);
    EXPECT_EQ(both.entries_of_size, 3U);
    ASSERT_EQ(both.matches.size(), 2U);
    EXPECT_EQ(both.matches[0].dat->name, "Fixture Discs & Friends");
    EXPECT_EQ(both.matches[1].dat->name, "Second");
    EXPECT_EQ(dat::game_name(both.matches[1]), "Gamma (Rerelease)");

    // Without md5 only the first DAT's entry can be matched.
    const dat::verdict first = dat::match_image(dats, 27, gamma);
    // The image gamma has no md5, and the second DAT's entry gives one, so that entry drops out
    // although its sha1 agrees.
    ASSERT_EQ(first.matches.size(), 1U);
    EXPECT_EQ(first.matches[0].dat, &dats[0]);
}

// The result is an or of the bits that the entries give, so an image needs hashing once, with just
// the digests that some entry of its size could be judged by.
TEST(digests_needed, unites_the_digests_of_the_entries_that_can_match)
{
    std::vector<dat::datafile> dats;
    dats.push_back(read_fixture());
    // Only track 1 has 300 bytes, and it gives all four.
    EXPECT_EQ(dat::digests_needed(dats, 300), engine::all_image_digests);
    EXPECT_EQ(dat::digests_needed(dats, 31), crc_md5_sha1);
    EXPECT_EQ(dat::digests_needed(dats, 27), unsigned{engine::image_sha1});
    // No entry of that size, and so no bits. The same holds for an empty list of DATs on the next
    // line.
    EXPECT_EQ(dat::digests_needed(dats, 28), 0U);
    EXPECT_EQ(dat::digests_needed({}, 27), 0U);
    // For when the size is not yet known: the union runs over every entry that can match, so track
    // 1 alone brings it to all four.
    EXPECT_EQ(dat::digests_needed_by_any_size(dats), engine::all_image_digests);

    // An entry of no size counts at every size; a nodump one at none.
    dat::read_result read = read_text(R"dat(<datafile><game name="a">
<rom name="sizeless" md5="c9082abfcbd6775cfeff9846e946845a"/>
<rom name="nodump" size="27" sha256="1c30a3046f3cba867958ee9560a1682f2cbd91c3737f5fdce989e079af0b4fb9" status="nodump"/>
</game></datafile>)dat");
    ASSERT_TRUE(read.dat) << dat::describe_failure(read.failure);
    dats.push_back(std::move(*read.dat));
    // The sha1 comes from the fixture's Gamma and the md5 from the sizeless entry. The nodump has
    // the right size, but its sha256 is not asked for, since it can't match.
    EXPECT_EQ(dat::digests_needed(dats, 27), unsigned{engine::image_md5 | engine::image_sha1});
    EXPECT_EQ(dat::digests_needed(dats, 28), unsigned{engine::image_md5});
    // The fixture is left out by the subspan because it gives all four digests and would hide
    // whether the nodump's sha256 had slipped in.
    EXPECT_EQ(dat::digests_needed_by_any_size(std::span(dats).subspan(1)),
              unsigned{engine::image_md5});
}

TEST(read_dat, reads_a_zipped_or_gzipped_dat_as_the_plain_one)
{
    // The plain reading is the yardstick, so this test follows any change to fixture.dat once the
    // archives are made again from it.
    const dat::datafile plain = read_fixture();
    // The DAT is told by what it holds, not by its name: readme.zip's is
    // "Fixture Discs.txt", beside a "readme.dat" of text.
    for (const char* name : {"one.zip", "folder.zip", "readme.zip", "fixture.dat.gz"}) {
        SCOPED_TRACE(name);
        const dat::read_result read = dat::read_dat_bytes(file_bytes(name), name);
        // A build without zip support is tested too, not skipped: it has to refuse each of these
        // and say that the build is the reason.
        if (!dat::reads_zipped_dats()) {
            ASSERT_FALSE(read.dat);
            EXPECT_NE(read.failure.what.find("this build reads no"), std::string::npos)
                << read.failure.what;
            continue;
        }
        ASSERT_TRUE(read.dat) << dat::describe_failure(read.failure);
        EXPECT_EQ(read.dat->name, plain.name);
        EXPECT_EQ(game_names(*read.dat), game_names(plain));
        EXPECT_EQ(rom_names(*read.dat), rom_names(plain));
        // The checks above compare names only. This one covers the sizes, digests and statuses
        // too.
        EXPECT_TRUE(dat::same_entries(*read.dat, plain));
    }
}

TEST(read_dat, refuses_an_archive_that_holds_no_one_sound_dat)
{
    struct expectation {
        const char* file;
        // The file within the zip that the failure is about, or empty where it concerns the
        // archive as a whole.
        const char* member;
        const char* what;
    };
    const std::vector<expectation> cases = {
        {"two.zip", "",
         "the zip holds two DATs (Fixture Discs.dat and Other Discs.dat); a zipped DAT is the one "
         "DAT of its zip"},
        {"empty.zip", "", "the zip holds no file"},
        {"texts.zip", "", "the zip holds no DAT, only other files (readme.txt, notes.txt)"},
        {"damaged.zip", "Fixture Discs.dat", "the zip is damaged: "},
        {"claims_2gib.zip", "Fixture Discs.dat",
         "the file in the zip is larger than a DAT may be (1 GiB)"},
        // Refused for its root, so never inflated as far as its damage.
        {"root_then_damage.zip", "list.xml",
         "the document is no DAT: its root element is <catalog>, not <datafile> or <mame>"},
        {"fixture.tar.gz", "", "the gzipped file is a tar archive, which is not read"},
    };
    for (const expectation& c : cases) {
        SCOPED_TRACE(c.file);
        const dat::read_result read = dat::read_dat_bytes(file_bytes(c.file), c.file);
        ASSERT_FALSE(read.dat);
        EXPECT_EQ(read.failure.path, c.file);
        // The path is checked before this point, as a build without zip support has to name the
        // file as well. Only the reason differs there.
        if (!dat::reads_zipped_dats()) {
            EXPECT_NE(read.failure.what.find("this build reads no"), std::string::npos)
                << read.failure.what;
            continue;
        }
        EXPECT_EQ(read.failure.member, c.member);
        // A search backwards from position 0 can only find the text at the very start, so this
        // asks for a prefix. "the zip is damaged: " needs that, since details follow it.
        EXPECT_EQ(read.failure.what.rfind(c.what, 0), 0U) << read.failure.what;
    }
}

TEST(read_dat, holds_the_limit_on_what_is_inflated_whatever_a_zip_claims)
{
    if (!dat::reads_zipped_dats())
        GTEST_SKIP() << "this build reads no zip";
    // 1114112 bytes inflated, 100 claimed.
    std::size_t given = 0;
    // The claimed 100 bytes are below the limit of 1000, so the claim gives no ground for refusal.
    // The limit has to be held against the bytes that really come out.
    dat::read_result read = read_counting(file_bytes("claims_less.zip"), given, nullptr, 1000);
    ASSERT_FALSE(read.dat);
    EXPECT_EQ(read.failure.member, "big.dat");
    EXPECT_EQ(read.failure.what, "the file in the zip is larger than a DAT may be (1000 bytes)");

    // A zip bomb of tiny entries, 8 MB of them from 23 KB: refused under a
    // limit below that, and read within one into a model no larger than
    // what was inflated.
    const std::vector<std::uint8_t> bomb = file_bytes("tiny_entries.zip");
    // The limit is 4194304 bytes, and the entries inflate to 8000069. The message gives it in the
    // largest unit that fits, MiB here and plain bytes for the 1000 above.
    read = read_counting(bomb, given, nullptr, 4 << 20);
    ASSERT_FALSE(read.dat);
    EXPECT_EQ(read.failure.what, "the file in the zip is larger than a DAT may be (4 MiB)");
    // No limit is passed, so dat::max_dat_bytes applies and the same file is read to its end.
    read = read_counting(bomb, given);
    ASSERT_TRUE(read.dat) << dat::describe_failure(read.failure);
    ASSERT_EQ(read.dat->roms.size(), 200000U);
    // 200000 entries of 40 bytes each and 69 bytes around them, 8000069 in all.
    const std::size_t inflated = 49 + 40 * 200000 + 20;
    EXPECT_LE(dat::model_bytes(*read.dat), inflated);
}

TEST(read_dat, keeps_the_model_within_the_dat_s_own_size)
{
    // Tiny entries with names of their own, each with a digest: its record,
    // name, digest and place by size take no more than its line.
    std::string text = "<datafile>\n<game name=\"g\">\n";
    // The shortest line, with a one-digit name, takes 40 bytes and the longest, with six digits,
    // 45. That is about all an entry may cost in the model, so a field added to the record can
    // break this test.
    for (int k = 0; k < 200000; ++k)
        text += "<rom name=\"" + std::to_string(k) + "\" size=\"1\" crc=\"00000000\"/>\n";
    text += "</game>\n</datafile>\n";
    const dat::read_result read = read_text(text);
    ASSERT_TRUE(read.dat) << dat::describe_failure(read.failure);
    ASSERT_EQ(read.dat->roms.size(), 200000U);
    EXPECT_LE(dat::model_bytes(*read.dat), text.size());
}

TEST(read_dat, tells_the_format_by_the_first_bytes_not_by_the_name)
{
    // A header block of zero bytes, to be filled with just a name and the magic.
    std::string tar(512, '\0');
    tar.replace(0, 8, "discs.dat");
    // The magic has to stand at offset 257, and it goes in after the name for that reason: the
    // name's nine characters replace eight and shift what follows by one. The length 6 keeps the
    // zero byte that ends the magic, which the literal alone would lose.
    tar.replace(257, 6, std::string("ustar\0", 6));
    // One rom named "a", as in each readable case below, so that one expectation serves them all.
    const std::string good = "<datafile><game name=\"A\"><rom name=\"a\" size=\"1\" "
                             "crc=\"00000000\"/></game></datafile>\n";
    std::string utf16 = "\xFF\xFE";  // little-endian, after its byte order mark
    // ASCII in little-endian UTF-16 is the character followed by a zero byte. The braces make a
    // string of these two; with parentheses the first would be taken as a count.
    for (const char c : good)
        utf16 += std::string{c, '\0'};
    struct expectation {
        const char* what;
        std::string text;
        const char* says;  // nullptr: read, one rom
    };
    // Signatures with zero bytes are given with their length, as a literal alone ends at its first
    // zero. Some are split after an escape, since a 7 or an E right behind it would be read as one
    // more hex digit.
    const std::vector<expectation> cases = {
        {"XML", good, nullptr},
        {"XML after a byte order mark and blank lines", "\xEF\xBB\xBF\n\n  " + good, nullptr},
        {"XML in UTF-16", utf16, nullptr},
        {"7z", std::string("7z\xBC\xAF\x27\x1C\0\4", 8),
         "the file is a 7z archive, which is not read"},
        {"RAR", std::string("Rar!\x1A\x07\x01\x00", 8),
         "the file is a RAR archive, which is not read"},
        {"xz",
         std::string("\xFD"
                     "7zXZ\0\0\4",
                     8),
         "the file is compressed with xz, which is not read"},
        {"bzip2", "BZh91AY&SY", "the file is compressed with bzip2, which is not read"},
        {"zstd", "\x28\xB5\x2F\xFD\x04\x58", "the file is compressed with zstd, which is not read"},
        {"tar", tar, "the file is a tar archive, which is not read"},
        {"a clrmamepro header",
         "clrmamepro (\n\tname \"Discs\"\n)\ngame ( name g rom ( name a size 1 ) )\n", nullptr},
        {"a clrmamepro game first", "\n\ngame\t(\n\tname \"A\"\n\trom ( name a crc 00000000 )\n)\n",
         nullptr},
        {"a clrmamepro machine first", "machine ( name m rom ( name a size 2 ) )", nullptr},
        {"a clrmamepro resource first", "resource(name r rom(name a size 3))", nullptr},
        {"a word with no block", "clrmamepro discs\n",
         "the file is neither an XML DAT nor a clrmamepro DAT"},
        {"text", "Name,Size,CRC\nA,1,00000000\n",
         "the file is neither an XML DAT nor a clrmamepro DAT"},
        {"data",
         std::string("\x7F"
                     "ELF\2\1\1\0",
                     8),
         "the file is neither an XML DAT nor a clrmamepro DAT"},
        {"blank space", "  \n\t\n", "the file is neither an XML DAT nor a clrmamepro DAT"},
        {"nothing", "", "the file is empty"},
        {"a software list", "<?xml version=\"1.0\"?>\n<softwarelist name=\"x\">",
         "the document is a MAME software list (<softwarelist>), which is not read"},
        {"software lists", "<softwarelists>",
         "the document is a MAME software list (<softwarelists>)"},
    };
    // Names that say otherwise change nothing.
    for (const char* name : {"discs.dat", "discs.zip", "discs.7z"}) {
        for (const expectation& c : cases) {
            // The trace names both the content and the file name, as each case runs once for each
            // of the three names.
            SCOPED_TRACE(std::string(c.what) + " as " + name);
            const dat::read_result read = dat::read_dat_bytes(bytes_of(c.text), name);
            if (c.says == nullptr) {
                ASSERT_TRUE(read.dat) << dat::describe_failure(read.failure);
                EXPECT_EQ(rom_names(*read.dat), std::vector<std::string>{"a"});
                continue;
            }
            ASSERT_FALSE(read.dat);
            // Looks for a part of the message, as some of the cases give only its beginning.
            EXPECT_NE(read.failure.what.find(c.says), std::string::npos) << read.failure.what;
        }
    }
}

TEST(read_dat, judges_an_xml_root_as_soon_as_it_is_seen)
{
    // Broken XML, or a text past the bound, after a root that is no DAT's:
    // the root is what is refused, on its line.
    for (const std::string& after : {std::string("<a></b>"), std::string(1 << 20, 'x')}) {
        // The count shows that the reader stopped at the root. Reading on would meet a mismatched
        // tag in one round and 1 MiB of text in the other, and either would be reported in the
        // root's place.
        std::size_t given = 0;
        const std::vector<std::uint8_t> bytes =
            bytes_of("<?xml version=\"1.0\"?>\n<html>\n" + after);
        const dat::read_result read = read_counting(bytes, given);
        ASSERT_FALSE(read.dat);
        EXPECT_EQ(read.failure.line, 2U);
        EXPECT_EQ(read.failure.what, "the document is no DAT: its root element is <html>, not "
                                     "<datafile> or <mame>");
        // The root lies within the first few bytes, so the bound doesn't depend on how much
        // follows it.
        EXPECT_LE(given, 2 * dat::piece_bytes);
    }
}

TEST(read_dat, bounds_tokens_and_nesting_whatever_the_dat_holds)
{
    const std::string head = "<?xml version=\"1.0\"?>\n<datafile>\n<game name=\"A\">\n";
    // The 1000 bytes leave room for the rest of the tag, because the bound is on the tag and not
    // on the name alone.
    const std::string below(dat::max_token_bytes - 1000, 'n');
    // 4 MiB, far past the bound, so that a reader that took the whole token before judging it
    // would show in the count.
    const std::string beyond(4 << 20, 'n');
    // Builds depth elements, the root being the first: a depth of 64 is <datafile> with 63 <x>
    // inside. Left unclosed, the text is broken as well, but the depth has to be what is reported.
    auto nested = [](std::size_t depth, bool closed) {
        std::string text = "<datafile>";
        for (std::size_t k = 1; k < depth; ++k)
            text += "<x>";
        for (std::size_t k = 1; k < depth && closed; ++k)
            text += "</x>";
        return text + (closed ? "</datafile>" : "");
    };
    struct expectation {
        const char* what;
        std::string text;
        std::uint64_t line;  // 0: read
        const char* says;
    };
    // The line expected is the one where the oversized token begins. For the long name that is 5:
    // three lines of head, an empty one, then the tag.
    const std::vector<expectation> cases = {
        {"a name just below the bound",
         head + "<rom name=\"" + below + "\" size=\"1\"/>\n</game></datafile>", 0, ""},
        {"a name beyond it", head + "\n<rom name=\"" + beyond + "\" size=\"1\"/>\n", 5,
         "more than 64 KiB in one tag, comment or text"},
        {"a value beyond it, in the header", "<datafile>\n<header x=\"" + beyond, 2,
         "more than 64 KiB in one tag, comment or text"},
        {"a comment beyond it", head + "<!-- " + beyond + " -->", 4,
         "more than 64 KiB in one tag, comment or text"},
        {"a text beyond it", head + "<description>" + beyond + "</description>", 4,
         "more than 64 KiB in one tag, comment or text"},
        {"a processing instruction beyond it", "<?xml version=\"1.0\"?>\n<?note " + beyond, 2,
         "more than 64 KiB in one tag, comment or text"},
        {"elements as deep as they may go", nested(dat::max_depth, true), 0, ""},
        {"deeper", nested(dat::max_depth + 1, true), 1, "the elements nest more than 64 deep"},
        {"a million deep", nested(1000000, false), 1, "the elements nest more than 64 deep"},
    };
    for (const expectation& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t given = 0;
        const dat::read_result read = read_counting(bytes_of(c.text), given);
        if (c.line == 0) {
            EXPECT_TRUE(read.dat) << dat::describe_failure(read.failure);
            continue;
        }
        ASSERT_FALSE(read.dat);
        EXPECT_EQ(read.failure.line, c.line) << read.failure.what;
        EXPECT_NE(read.failure.what.find(c.says), std::string::npos) << read.failure.what;
        // Stopped within a few pieces of the bound, not at the end.
        EXPECT_LE(given, dat::max_token_bytes + 3 * dat::piece_bytes);
    }
}

// The text is over 4 MB, so a read that polled only now and then would take far more than the four
// pieces allowed.
TEST(read_dat, stops_at_an_interrupt_within_a_piece)
{
    std::string text = "<datafile>\n<game name=\"g\">\n";
    for (int k = 0; k < 100000; ++k)
        text += "<rom name=\"" + std::to_string(k) + "\" size=\"1\" crc=\"00000000\"/>\n";
    text += "</game>\n</datafile>\n";
    // The lambda captures nothing, so its count lives in a static.
    static int polls = 0;
    // A static is initialised once for the whole process, so it is set back here for the case that
    // the test is run repeatedly.
    polls = 0;
    std::size_t given = 0;
    // The first three polls answer no and the fourth yes. With at most four pieces handed over by
    // then, the reader has to ask at least once for each.
    const dat::read_result read = read_counting(bytes_of(text), given, [] { return ++polls > 3; });
    ASSERT_FALSE(read.dat);
    EXPECT_TRUE(read.failure.interrupted);
    // An interrupt is described by that word alone, with no line.
    EXPECT_EQ(dat::describe_failure(read.failure), "counted.dat: interrupted");
    EXPECT_LE(given, 4 * dat::piece_bytes);
}

// Each change alters one thing in the text of the fixture, so a field left out of the comparison
// shows up as its own failing case.
TEST(same_entries, tells_a_dat_given_twice_from_another)
{
    const dat::datafile fixture = read_fixture();
    // Read under another path, which must not make the two differ.
    const dat::read_result again = dat::read_dat_bytes(file_bytes("fixture.dat"), "again.dat");
    ASSERT_TRUE(again.dat);
    EXPECT_TRUE(dat::same_entries(fixture, *again.dat));
    const std::vector<std::uint8_t> bytes = file_bytes("fixture.dat");
    const std::string text(bytes.begin(), bytes.end());
    const std::vector<std::pair<std::string, std::string>> changes = {
        {"sha1=\"aabf7740a3dded201bb72d45854ace1e0056b431\"",
         "sha1=\"aa198c9fe6ae64df243069c4c97a61de7efa1bd0\""},
        {"Gamma.iso", "Gamma.img"},
        {"status=\"baddump\"", "status=\"good\""},
        {"size=\"27\"", "size=\"28\""},
        {"Friends</name>", "Foes</name>"},
    };
    for (const auto& [from, to] : changes) {
        SCOPED_TRACE(to);
        std::string changed = text;
        // If the fixture no longer held the text, find would give npos and replace would throw.
        // The case then fails instead of comparing an unchanged DAT. Only the first occurrence is
        // replaced.
        changed.replace(changed.find(from), from.size(), to);
        const dat::read_result other = read_text(changed);
        ASSERT_TRUE(other.dat) << dat::describe_failure(other.failure);
        EXPECT_FALSE(dat::same_entries(fixture, *other.dat));
    }
}

// Drives the builder by hand, without a parser: start, name, games and their roms, then finish. A
// refused call sets failure and failed_line and leaves out the entry, and the later calls here
// still work.
TEST(dat_builder, takes_an_entry_s_fields_as_any_front_end_gives_them)
{
    dat::dat_builder builder;
    ASSERT_TRUE(dat::start_dat(builder));
    // The name arrives in pieces, as a parser may hand over text, and the pieces are joined to
    // "Discs".
    dat::add_dat_name(builder, "Dis");
    dat::add_dat_name(builder, "cs");
    // The order is mixed on purpose and the name comes last. An unknown field like serial is
    // passed over, and the empty md5 counts as not given.
    const std::vector<dat::dat_field> rom = {
        {"crc", "51AEA93E"}, {"serial", "X-1"}, {"md5", ""}, {"size", "31"}, {"name", "Beta.iso"}};
    // No game has been added yet, so there is nothing for the rom to belong to. The same fields
    // are taken further down once there is.
    EXPECT_FALSE(dat::add_rom(builder, rom, 2));
    EXPECT_EQ(builder.failure, "a rom is outside a game");
    EXPECT_EQ(builder.failed_line, 2U);
    // The refused game must not open one either: the good game added next has to be games[0].
    EXPECT_FALSE(dat::add_game(builder, "", 3));
    EXPECT_EQ(builder.failure, "a game has no name");
    ASSERT_TRUE(dat::add_game(builder, "Beta", 4));
    ASSERT_TRUE(dat::add_rom(builder, rom, 5)) << builder.failure;
    struct expectation {
        std::vector<dat::dat_field> fields;
        const char* says;
    };
    // The repeated crc is reported as such although "1" is also too short, so repeats are judged
    // before digits. The largest 64-bit number is refused as a size even though it fits in 64
    // bits.
    const std::vector<expectation> refused = {
        {{{"name", "a"}, {"crc", "1"}, {"crc", "2"}}, "a rom gives its crc twice"},
        {{{"name", "a"}, {"status", "fine"}},
         "the status of a rom is none of good, baddump, nodump and verified: \"fine\""},
        {{{"name", "a"}, {"sha256", "00"}}, "the sha256 of a rom is not 64 hex digits: \"00\""},
        {{{"name", "a"}, {"size", "18446744073709551615"}},
         "the size of a rom is no number of bytes"},
        {{{"size", "1"}}, "a rom has no name"},
    };
    for (const expectation& c : refused) {
        SCOPED_TRACE(c.says);
        EXPECT_FALSE(dat::add_rom(builder, c.fields, 6));
        EXPECT_EQ(builder.failure.rfind(c.says, 0), 0U) << builder.failure;
    }
    // Comes after the last entry and before the result is searched.
    ASSERT_TRUE(dat::finish_dat(builder.result, nullptr));
    const dat::datafile& file = builder.result;
    EXPECT_EQ(file.name, "Discs");
    // The one good rom is there alone, so the refused ones left nothing behind, neither in the
    // list nor in the game's count.
    ASSERT_EQ(file.roms.size(), 1U);
    EXPECT_EQ(file.games[0].rom_count, 1U);
    EXPECT_EQ(file.roms[0].given, unsigned{engine::image_crc32});
    const dat::verdict verdict = dat::match_image(std::span(&file, 1), 31, beta);
    ASSERT_EQ(verdict.kind, dat::verdict_kind::matched);
    EXPECT_EQ(dat::rom_name(verdict.matches[0]), "Beta.iso");
    // A second DAT, as a zip's other member would be, is refused.
    builder.member = "other.dat";
    EXPECT_FALSE(dat::start_dat(builder));
    EXPECT_EQ(builder.failure.rfind("the zip holds two DATs", 0), 0U) << builder.failure;
}

// A file whose content must never reach a result.
struct secret_file {
    std::filesystem::path path;
    // Writes two files: the secret itself, and a DTD beside it that declares the entity leak with
    // the same text. Each stream is a temporary that closes at the end of its statement, so both
    // are on disk before a test reads anything.
    secret_file()
    {
        path = std::filesystem::temp_directory_path() /
               ("quorvel-dat-secret-" + std::to_string(std::rand()) + ".txt");
        std::ofstream(path) << "TOP-SECRET-CONTENT";
        std::ofstream(path.string() + ".dtd") << "<!ENTITY leak \"TOP-SECRET-CONTENT\">\n";
    }
    // Runs also when an ASSERT leaves the test early, so the files don't stay behind.
    ~secret_file()
    {
        std::filesystem::remove(path);
        std::filesystem::remove(path.string() + ".dtd");
    }
    // A copy would remove the same files a second time, and the first one to go would take them
    // from the other.
    secret_file(const secret_file&) = delete;
    secret_file& operator=(const secret_file&) = delete;
    // The generic form has forward slashes on each platform, as a URL needs.
    std::string url() const { return "file://" + path.generic_string(); }
};

// Each case is a DAT whose text refers to an entity that it or its DTD declares. The reader has to
// refuse it rather than fetch, expand or drop the reference.
TEST(read_dat, never_loads_an_entity_or_dtd_and_never_expands_one)
{
    const secret_file secret;
    // A sound entry, so a refusal can't be blamed on the rom.
    const std::string rom = R"(<rom name="x" size="1" crc="00000000"/>)";
    // Ten of the one before in each: "ha" a billion times over in l9.
    std::string laughs = "<!ENTITY l0 \"ha\">\n";
    // Each round declares l1 to l9 in terms of the one before: l1 is ten times "ha", l2 a hundred
    // times, and so on. The text stays tiny, as only an expansion would multiply it.
    for (int k = 1; k <= 9; ++k) {
        laughs += "<!ENTITY l" + std::to_string(k) + " \"";
        for (int n = 0; n < 10; ++n)
            laughs += "&l" + std::to_string(k - 1) + ";";
        laughs += "\">\n";
    }
    // The last case is harmless in size and content and still refused: the rule is against
    // declared entities as such, not against large ones or those from outside.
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
        // The streamed part is evaluated only when the assertion fails, which is when there is a
        // DAT to take the names from.
        ASSERT_FALSE(read.dat) << "read with the game names: "
                               << ::testing::PrintToString(game_names(*read.dat));
        EXPECT_NE(read.failure.line, 0U);
        const std::string described = dat::describe_failure(read.failure);
        // The failure text must not carry the content either, as a message that quoted an expanded
        // name would.
        EXPECT_EQ(described.find("TOP-SECRET"), std::string::npos) << described;
        // A single "ha" could be part of another word. Two in a row would come from an expansion.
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
         "a <rom> is outside a <game> or <machine>"},
        {"a crc of 7 digits",
         head + "<rom name=\"a\" size=\"1\"/>\n<rom name=\"b\" size=\"1\" crc=\"0123456\"/>\n", 5,
         "the crc of a rom is not 8 hex digits: \"0123456\""},
        {"an md5 that is no hex",
         head + "<rom name=\"a\" size=\"1\" md5=\"0123456789abcdef0123456789abcdeg\"/>\n", 4,
         "the md5 of a rom is not 32 hex digits"},
        {"a negative size", head + "<rom name=\"a\" size=\"-1\"/>\n", 4,
         "the size of a rom is no number of bytes: \"-1\""},
        {"a size past 64 bits", head + "\n<rom name=\"a\" size=\"18446744073709551616\"/>\n", 5,
         "the size of a rom is no number of bytes"},
        {"a status of no kind", head + "<rom name=\"a\" status=\"unknown\"/>\n", 4,
         "the status of a rom is none of good, baddump, nodump and verified: \"unknown\""},
        {"a rom without name", head + "<rom size=\"1\"/>\n", 4, "a rom has no name"},
        {"a game without name", "<datafile>\n\n<game>\n", 3, "a <game> has no name"},
        {"a machine with an empty name", "<mame>\n<machine name=\"\">\n", 2,
         "a <machine> has no name"},
        {"another root", "<?xml version=\"1.0\"?>\n\n<html><datafile/></html>\n", 3,
         "its root element is <html>, not <datafile> or <mame>"},
        {"a file cut short", head + "<rom name=\"a\" size=\"1\"/>\n<rom name=\"b\" si", 5, nullptr},
        {"an element left open", head + "<rom name=\"a\" size=\"1\"/>\n", 5, nullptr, true},
        {"a mismatched tag", head + "</datafile>\n", 4, nullptr},
    };
    for (const expectation& c : cases) {
        SCOPED_TRACE(c.what);
        const dat::read_result read = read_text(c.text);
        ASSERT_FALSE(read.dat);
        EXPECT_EQ(read.failure.path, "test.dat");
        EXPECT_TRUE(read.failure.line == c.line ||
                    (c.or_the_line_before && read.failure.line + 1 == c.line))
            << "line " << read.failure.line << ": " << read.failure.what;
        // Holds for the cases without expected words as well: whatever the library says, something
        // has to be said.
        EXPECT_FALSE(read.failure.what.empty());
        if (c.says != nullptr) {
            EXPECT_NE(read.failure.what.find(c.says), std::string::npos) << read.failure.what;
        }
    }
}

TEST(read_dat, passes_over_what_a_dat_may_hold_beside_its_entries)
{
    // Left without the closing root tag, so that it can be ended here and extended below. The name
    // comes as text, CDATA and text again, and has to be joined to "N & M".
    const std::string body =
        "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- made by hand -->\n<datafile>"
        "<header><name>N<![CDATA[ & ]]>M</name><tool_options forcepacking=\"unzip\"/></header>"
        "<game name=\"A\" cloneof=\"B\"><release name=\"A\" region=\"EUR\"/>"
        "<rom name=\"a\" size=\"0\" crc=\"\" serial=\"X-1\"/><sample name=\"s\"/></game>";
    const dat::read_result fine = read_text(body + "</datafile>");
    ASSERT_TRUE(fine.dat) << dat::describe_failure(fine.failure);
    EXPECT_EQ(fine.dat->name, "N & M");
    // The release, the sample and the tool options bring no entry, so one rom is left. Its size of
    // 0 and its empty crc don't keep it out.
    ASSERT_EQ(fine.dat->roms.size(), 1U);
    EXPECT_EQ(fine.dat->roms[0].given, 0U);  // an empty crc is none

    // But a <rom> is a game's, however deep it is put elsewhere.
    const dat::read_result nested =
        read_text(body + "<other><rom name=\"nested\" size=\"1\"/></other></datafile>");
    ASSERT_FALSE(nested.dat);
    EXPECT_NE(nested.failure.what.find("outside a <game>"), std::string::npos);
}

TEST(read_dat, reads_machines_in_a_datafile_and_under_a_mame_root)
{
    // Two forms of the same list, so one set of checks serves both. The <disk> of the second has a
    // name and a sha1 like a rom's but must not be counted as one, or it would take place 1 from
    // b.rom.
    const std::vector<std::string> texts = {
        "<datafile><header><name>Arcade</name></header>"
        "<machine name=\"m1\"><rom name=\"a.rom\" size=\"4\" crc=\"0000000a\"/></machine>"
        "<game name=\"g2\"><rom name=\"b.rom\" size=\"4\" crc=\"0000000b\"/></game></datafile>",
        "<?xml version=\"1.0\"?>\n<mame build=\"0.1\" debug=\"no\">\n"
        "<machine name=\"m1\" sourcefile=\"x.cpp\"><description>M</description>"
        "<rom name=\"a.rom\" size=\"4\" crc=\"0000000a\" "
        "sha1=\"0000000000000000000000000000000000000001\" region=\"maincpu\" offset=\"0\"/>"
        "<disk name=\"d\" sha1=\"0000000000000000000000000000000000000002\"/>"
        "<device_ref name=\"z80\"/></machine>\n"
        "<machine name=\"g2\"><rom name=\"b.rom\" size=\"4\" crc=\"0000000b\"/>"
        "<rom name=\"c.rom\" size=\"4\" status=\"nodump\"/></machine>\n</mame>\n",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        const dat::read_result read = read_text(text);
        ASSERT_TRUE(read.dat) << dat::describe_failure(read.failure);
        EXPECT_EQ(game_names(*read.dat), (std::vector<std::string>{"m1", "g2"}));
        // at() throws if fewer than two roms were read, so roms[1] on the next line is reached
        // only when it exists.
        EXPECT_EQ(rom_names(*read.dat).at(1), "b.rom");
        EXPECT_EQ(read.dat->roms[1].game, 1U);
    }
}

TEST(read_dat_file, reads_the_file_named_and_names_it_in_a_failure)
{
    const dat::read_result read = dat::read_dat_file(fixtures + "/fixture.dat");
    ASSERT_TRUE(read.dat) << dat::describe_failure(read.failure);
    // The path is kept just as it was given.
    EXPECT_EQ(read.dat->path, fixtures + "/fixture.dat");
    EXPECT_EQ(read.dat->roms.size(), 5U);
    if (dat::reads_zipped_dats()) {
        const dat::read_result zipped = dat::read_dat_file(fixtures + "/one.zip");
        ASSERT_TRUE(zipped.dat) << dat::describe_failure(zipped.failure);
        EXPECT_TRUE(dat::same_entries(*zipped.dat, *read.dat));
    }

    const std::string missing = fixtures + "/no such.dat";
    const dat::read_result failed = dat::read_dat_file(missing);
    ASSERT_FALSE(failed.dat);
    EXPECT_EQ(failed.failure.path, missing);
    // 0 stands for no line, as the failure is the file's and not a place in it.
    EXPECT_EQ(failed.failure.line, 0U);
    // Only the beginning is compared, since the reason that follows is the system's and differs
    // between platforms.
    EXPECT_EQ(dat::describe_failure(failed.failure).rfind(missing + ": can't be read: ", 0), 0U)
        << dat::describe_failure(failed.failure);
    // On Linux a directory can be opened for reading and only the read fails, so this covers a
    // failure that comes later than that of a missing file.
    const dat::read_result folder = dat::read_dat_file(fixtures);
    ASSERT_FALSE(folder.dat);
    EXPECT_EQ(folder.failure.what.rfind("can't be read: ", 0), 0U) << folder.failure.what;
}

TEST(describe_failure, names_the_file_the_member_and_the_line)
{
    // The braces fill path, member, line and what, in that order. An empty member and a line of 0
    // leave their parts out of the text, which the last of the three shows.
    EXPECT_EQ(dat::describe_failure({"a.dat", "", 12, "a rom has no name"}),
              "a.dat: line 12: a rom has no name");
    EXPECT_EQ(dat::describe_failure({"b.zip", "b.dat", 3, "a <game> has no name"}),
              "b.zip (b.dat in the zip): line 3: a <game> has no name");
    EXPECT_EQ(dat::describe_failure({"c.zip", "", 0, "the zip holds no file"}),
              "c.zip: the zip holds no file");
}

}  // namespace
