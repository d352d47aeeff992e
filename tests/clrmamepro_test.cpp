// The clrmamepro text format's parser: what it gives the builder, whatever
// pieces the DAT comes in, and how it refuses a broken or hostile one.
#include "dat_parts.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The span looks at the caller's characters without copying them, so the text must outlive every
// use of the span.
std::span<const std::uint8_t> as_bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()),  // NOLINT: chars as bytes
            text.size()};
}

// Two lowercase digits a byte, high half first: 0x2E gives "2e". Upper case digits in a DAT
// therefore show as lower case in the model's text.
std::string hex(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

// The datafile as text, a line per game and per rom under it: the one place
// here that reads the model.
std::string model_text(const dat::datafile& file)
{
    // The name is written even where it is empty, so a DAT without a header name begins with dat
    // "".
    std::string text = "dat \"" + file.name + "\"\n";
    for (std::uint32_t g = 0; g < file.games.size(); ++g) {
        const dat::game& game = file.games[g];
        text += "game \"" + std::string(dat::game_name(file, game)) + "\"\n";
        // A game holds no roms itself: it names a run in the file's one list, from first_rom for
        // rom_count entries. A game with a count of 0 gives its own line and nothing under it.
        for (std::uint32_t k = game.first_rom; k < game.first_rom + game.rom_count; ++k) {
            const dat::rom& entry = file.roms[k];
            const dat::digests d = dat::expected_digests(file, entry);
            text += "  rom \"" + std::string(dat::rom_name(file, entry)) + "\"";
            // A size of 0 that was given and a size that was left out must not read the same, so
            // the flag decides here and not the value.
            text +=
                entry.size_given ? " size " + std::to_string(entry.size) : std::string(" no size");
            // The digests come out in the order of the engine's table, not the DAT's. The second
            // rom of full_dat writes its sha1 before its crc, and the text still has the crc
            // first.
            for (std::size_t kind = 0; kind < engine::image_digest_count; ++kind) {
                const engine::image_digest_kind& each = engine::image_digest_kinds[kind];
                // The given mask has one bit for each kind. A kind whose bit is clear is left out
                // altogether, as happens with the md5 "" of Beta's rom.
                if ((d.given & each.bit) == 0)
                    continue;
                text += each.bit == engine::image_crc32 ? std::string(" crc ")
                                                        : " " + std::string(each.name) + " ";
                // Only the first each.size bytes of the value belong to this kind of digest.
                text += hex(std::span(d.values[kind].data(), each.size));
            }
            // A status of none leaves no trace, so these tests can't tell a rom that states it
            // from a rom with no status.
            if (entry.status != dat::rom_status::none)
                text += " status " + std::string(dat::status_name(entry.status));
            text += '\n';
        }
    }
    return text;
}

// What one parse came to, whole enough to compare with ==. Either the model is filled or the line
// and the message are; the other side keeps its defaults, so that two equal results never differ
// by leftovers.
struct outcome {
    bool parsed = false;
    // 0 where parsed, and also for a failure that has no line to blame, such as a text that holds
    // no block.
    std::uint64_t line = 0;
    std::string what;
    std::string model;  // where parsed
    bool operator==(const outcome&) const = default;
};

// GoogleTest finds this through the type of its argument, so it has to stay in the namespace of
// outcome. Without it a failed comparison would not show the model or the message in readable
// form.
void PrintTo(const outcome& o, std::ostream* out)
{
    *out << (o.parsed ? "parsed:\n" + o.model : "line " + std::to_string(o.line) + ": " + o.what);
}

// Drops what doesn't belong to the result: the line and message after a success, and whatever the
// builder had taken in before a failure.
outcome finish(bool parsed, const dat::dat_builder& builder, std::uint64_t line, std::string what)
{
    if (parsed)
        return {true, 0, "", model_text(builder.result)};
    return {false, line, std::move(what), ""};
}

// Fed in the pieces that the cuts (ascending offsets) make.
outcome parse_cut(std::string_view text, const std::vector<std::size_t>& cuts)
{
    dat::dat_builder builder;
    dat::clrmamepro_parser parser;
    // Ties the parser to the builder, which nothing below passes on again: feeding the parser
    // fills builder.result. The builder has to live as long as the parser is fed.
    dat::start_clrmamepro(parser, builder);
    std::uint64_t line = 0;
    std::string what;
    std::size_t from = 0;
    bool parsed = true;
    // Cuts of a number n make n + 1 pieces, the last one running to the end of the text; no cuts
    // give the whole text at once. The loop ends at the first refusal, so line and what stay those
    // of that refusal.
    for (std::size_t k = 0; k <= cuts.size() && parsed; ++k) {
        const std::size_t to = k < cuts.size() ? cuts[k] : text.size();
        // Equal offsets feed an empty piece. Offsets must not descend or pass the end of the text:
        // to - from would wrap round, or substr would throw.
        parsed = dat::feed_clrmamepro(parser, as_bytes(text.substr(from, to - from)), line, what);
        from = to;
    }
    // The end is told only to a parser that took every piece. Some faults show only here, such as
    // a block or a quoted string still open.
    parsed = parsed && dat::end_clrmamepro(parser, line, what);
    return finish(parsed, builder, line, what);
}

outcome parse(std::string_view text)
{
    return parse_cut(text, {});
}

outcome parse_xml(std::string_view text)
{
    // Gives the XML reader's result the same shape as parse gives, so that the two front ends can
    // be compared with ==.
    const dat::read_result read = dat::read_dat_bytes(as_bytes(text), "twin.dat");
    if (read.dat)
        return {true, 0, "", model_text(*read.dat)};
    return {false, read.failure.line, read.failure.what, ""};
}

// Puts a CR before each LF without looking for one already there, so the text passed in should
// have bare LFs. The number of lines stays the same.
std::string with_crlf(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Every key that the format has, in the orders and spellings that DAT
// managers write, with other programs' keys and blocks among them.
constexpr std::string_view full_dat = R"dat(clrmamepro (
	name "Fixture Discs (Text)"
	description "Fixture Discs (Text) - 2 games"
	version 20240101-000000
	author "someone, someone else"
	homepage http://example.invalid/
)

emulator (
	name "Fixture"
	rom ( name "not a game's.bin" size 1 crc 00000000 )
)

game (
	name "Alpha (Disc 1)"
	description "Alpha (Disc 1)"
	year 1999 manufacturer "Maker \ Co"
	cloneof "Alpha" romof Alpha
	sample ding
	driver ( status good ( nested deeper ) )
	rom ( name "Alpha (Disc 1) (Track 1).bin" size 300 crc 2EDF0E57 md5 1906bfaa2c739e730bb28c82303f2aab sha1 1c3211962153eb3f89b51f3735f5f2c81c1b1323 sha256 1c30a3046f3cba867958ee9560a1682f2cbd91c3737f5fdce989e079af0b4fb9 status verified )
	rom ( sha1 9254ef4a37453aa511f2ed86a58bf7f1a95bb4a7 status baddump crc 3d9cc24b name track2.bin size 31 flags ( x y ) serial "SLUS-00001" date 1999-01-01 merge "t2.bin" )
	disk ( name "alpha" sha1 0000000000000000000000000000000000000000 )
	archive ( name "Alpha" )
)

machine ( name Beta rom ( name beta"s.iso md5 "" size 31 crc 51aea93e ) )

resource ( name "Empty" description "a game with no roms" )
sample ( name "ding" ))dat";

// What is left of full_dat: the emulator, disk, archive and sample blocks give nothing, and
// resource and machine count as games. A quote inside a bare word is part of it, hence beta"s.iso.
constexpr std::string_view full_model = R"dat(dat "Fixture Discs (Text)"
game "Alpha (Disc 1)"
  rom "Alpha (Disc 1) (Track 1).bin" size 300 crc 2edf0e57 md5 1906bfaa2c739e730bb28c82303f2aab sha1 1c3211962153eb3f89b51f3735f5f2c81c1b1323 sha256 1c30a3046f3cba867958ee9560a1682f2cbd91c3737f5fdce989e079af0b4fb9 status verified
  rom "track2.bin" size 31 crc 3d9cc24b sha1 9254ef4a37453aa511f2ed86a58bf7f1a95bb4a7 status baddump
game "Beta"
  rom "beta"s.iso" size 31 crc 51aea93e
game "Empty"
)dat";

TEST(clrmamepro, gives_the_header_name_games_and_roms_and_passes_over_the_rest)
{
    EXPECT_EQ(parse(full_dat), (outcome{true, 0, "", std::string(full_model)}));
}

TEST(clrmamepro, reads_crlf_a_bom_and_tabs_as_it_reads_plain_lines)
{
    const std::string text(full_dat);
    const outcome plain = parse(text);
    ASSERT_TRUE(plain.parsed) << plain.what;
    EXPECT_EQ(parse(with_crlf(text)), plain);
    EXPECT_EQ(parse("\xEF\xBB\xBF" + text), plain);
    // The BOM counts only as the first bytes of the text, and blank space may follow it before the
    // first block.
    EXPECT_EQ(parse("\xEF\xBB\xBF\r\n\t " + with_crlf(text)), plain);
    // Lines count the same, whatever ends them.
    // Bytes that begin as a BOM does and then stop are the DAT's own.
    EXPECT_EQ(parse("\xEF\xBBgame ( name g )"), (outcome{true, 0, "", "dat \"\"\n"}));
    // The two bytes are taken as a word, and the text ends where that word's ( should come.
    EXPECT_EQ(parse("\xEF\xBB"),
              (outcome{false, 1, "a ( is missing after \"\xef\xbb\": the DAT ends there", ""}));
    const outcome broken = parse(text + "\n)");
    EXPECT_EQ(broken, (outcome{false, 31, "a ) that closes no block", ""}));
    EXPECT_EQ(parse(with_crlf(text + "\n)")), broken);
}

TEST(clrmamepro, reads_a_dat_without_a_header_and_takes_only_the_first_name_of_one)
{
    EXPECT_EQ(parse("game ( name a )\ngame ( name b rom ( name b.bin size 0 ) )\n"),
              (outcome{true, 0, "", "dat \"\"\ngame \"a\"\ngame \"b\"\n  rom \"b.bin\" size 0\n"}));
    // A second name in the header, or a second header, is passed over without complaint, whereas a
    // game named twice is refused. The last block also shows that parentheses need no space around
    // them.
    EXPECT_EQ(parse("clrmamepro ( name first name second )\nclrmamepro ( name third )\n"
                    "game(name g)"),
              (outcome{true, 0, "", "dat \"first\"\ngame \"g\"\n"}));
    // Only blocks passed over: a DAT of no games.
    EXPECT_EQ(parse("emulator ( name x )"), (outcome{true, 0, "", "dat \"\"\n"}));
}

// What the XML front end gives for the same rom is what the model makes of
// these fields; the clrmamepro one must hand it the same. Each rom is on
// line 2 of both.
TEST(clrmamepro, hands_the_builder_a_roms_fields_as_the_xml_front_end_does)
{
    struct twin {
        const char* text;
        const char* xml;
    };
    // Good and bad fields alike. The sizes of twenty digits are 2^64, one more than 64 bits hold,
    // and 2^64 - 1, the largest that fits. The last entry puts baddump under flags, a key that is
    // not the status.
    const twin twins[] = {
        {"name a.bin size 10 crc 0123abcd", R"(name="a.bin" size="10" crc="0123abcd")"},
        {"crc 0123abcd name a.bin", R"(crc="0123abcd" name="a.bin")"},  // no size
        {"name a size 0x10 crc 0123abcd", R"(name="a" size="0x10" crc="0123abcd")"},
        {"name a size -1", R"(name="a" size="-1")"},
        {"name a size 18446744073709551616", R"(name="a" size="18446744073709551616")"},
        {"name a size 18446744073709551615", R"(name="a" size="18446744073709551615")"},
        {R"(name "a b" size "" crc "")", R"(name="a b" size="" crc="")"},
        {"name a size 1 crc 12345", R"(name="a" size="1" crc="12345")"},
        {"name a size 1 md5 0123456789abcdef0123456789abcde",
         R"(name="a" size="1" md5="0123456789abcdef0123456789abcde")"},
        {"name a size 0 status nodump", R"(name="a" size="0" status="nodump")"},
        {"size 1 crc 00000000", R"(size="1" crc="00000000")"},
        {R"(name a flags baddump size 1 serial "X 1" crc 00000000)",
         R"(name="a" flags="baddump" size="1" serial="X 1" crc="00000000")"},
    };
    for (const twin& t : twins) {
        const std::string text = std::string("game ( name g\nrom ( ") + t.text + " ) )";
        const std::string xml =
            std::string("<datafile><game name=\"g\">\n<rom ") + t.xml + "/></game></datafile>";
        // The whole outcome is compared, so where a field is refused both front ends must give the
        // same message and the same line.
        EXPECT_EQ(parse(text), parse_xml(xml)) << text;
    }
}

TEST(clrmamepro, gives_the_same_result_whatever_pieces_the_dat_comes_in)
{
    // Texts that parse and texts that fail, since a refusal must not depend on the pieces either.
    // The first has a BOM and CRLFs, so that some cuts fall inside the BOM and between a CR and
    // its LF.
    const std::string texts[] = {
        "\xEF\xBB\xBF" + with_crlf("clrmamepro ( name \"N (x)\" )\n"
                                   "game ( name g rom ( name \"f 1.bin\" size 12 crc 0123abcd ) )\n"
                                   "other ( a ( b ) )\nmachine(name m)"),
        "\xEF\xBB",  // a BOM cut short is the DAT's first word
        "\xEF\xBBgame ( name g )",
        "game ( name g\nrom ( name \"cut",
        "game ( name g\nrom ( name f size 1 crc 0123abcd )\n) )",
        "game ( name g rom ( name f size 1 crc 0123abcX ) )",
    };
    for (const std::string& text : texts) {
        const outcome whole = parse(text);
        // Both ends are included: a cut at 0 makes the first piece empty, and a cut at the size
        // makes the last one empty.
        for (std::size_t cut = 0; cut <= text.size(); ++cut)
            ASSERT_EQ(parse_cut(text, {cut}), whole) << "cut at " << cut << " of " << text;
        std::vector<std::size_t> bytes;
        // Cuts at 1 to size - 1 leave pieces of one byte each.
        for (std::size_t k = 1; k < text.size(); ++k)
            bytes.push_back(k);
        EXPECT_EQ(parse_cut(text, bytes), whole) << "byte by byte: " << text;
        EXPECT_EQ(parse_cut(text, {0, 0, text.size(), text.size()}), whole) << "empty pieces";
    }
}

TEST(clrmamepro, refuses_a_broken_dat_with_the_line_to_blame)
{
    struct broken {
        std::string text;
        std::uint64_t line;
        std::string what;
    };
    // The line is where the fault began, not where it was noticed. A block left open is blamed on
    // the line that opened it, and of several nested ones the outermost is named; a missing ( is
    // blamed on the line of the word before it. The text with a NUL gives its length of 16, as a
    // plain literal would end at the NUL.
    const broken cases[] = {
        {"game ( name \"abc", 1, "a quoted string is not closed: the DAT ends in it"},
        {"game ( name \"ab\ncd\" )", 1, "a quoted string is not closed on its line"},
        {"\ngame ( name \"ab\r\ncd\" )", 2, "a quoted string is not closed on its line"},
        {"clrmamepro\n\nname \"x\" )", 1, "a ( is missing after \"clrmamepro\""},
        {"\ngame", 2, "a ( is missing after \"game\": the DAT ends there"},
        {"game ( name x )\n)", 2, "a ) that closes no block"},
        {"( name x )", 1, "a ( with no block's name before it"},
        {"\"game\" ( name x )", 1, "a quoted string, \"game\", where a block's name should be"},
        {"game ( name x\nrom ( name y size 1 )\n", 1,
         "the block \"game\" is not closed: the DAT ends in it"},
        {"game ( name x rom ( name y si", 1,
         "the block \"game\" is not closed: the DAT ends in it"},
        {"\n\nemulator ( a ( b ( ) )", 3,
         "the block \"emulator\" is not closed: the DAT ends in it"},
        {"game ( name x )\nrom ( name y size 1 )", 2, "a rom is outside a game"},
        {"game ( description \"d\" )", 1, "a game has no name"},
        {"\nmachine (\n description d\n)", 2, "a machine has no name"},
        {"game ( description d\nrom ( name x size 1 ) name g )", 2,
         "a rom comes before the name of its game"},
        {"resource ( name a\nname b )", 2, "the resource is named twice"},
        {"game ( name a rom ( name x size 1\nsize 2 ) )", 2, "the rom gives its size twice"},
        {"game ( name a\nyear )", 2, "the key \"year\" has no value"},
        {"game ( name ( x ) )", 1, "the name is a block, where a value should be"},
        {"game ( name a rom ( crc ( 0 ) ) )", 1, "the crc is a block, where a value should be"},
        {"game ( name a\nrom name )", 2, "a ( is missing after rom"},
        {"game ( name a ( x ) )", 1, "a ( with no key before it"},
        {"game ( \"name\" a )", 1, "a quoted string, \"name\", where a key should be"},
        {std::string("game ( name a\0 )", 16), 1,
         "the byte 0x00, a control character, which a text DAT does not hold"},
        {"\n\ngame ( name \"a\x01\" )", 3,
         "the byte 0x01, a control character, which a text DAT does not hold"},
        {"game ( name x )\n\x89PNG\r\n\x1a\n", 3,
         "the byte 0x1a, a control character, which a text DAT does not hold"},
        {"game ( name \"\xFF\" )", 1, "the name of a game is not UTF-8"},
        {"game ( name \"\xED\xA0\x80\" )", 1, "the name of a game is not UTF-8"},  // a surrogate
        {"game ( name \"\xC0\xAF\" )", 1, "the name of a game is not UTF-8"},      // overlong
        {"clrmamepro ( name \"\xF4\x90\x80\x80\" )", 1, "the DAT's name is not UTF-8"},
        {"game ( name g rom ( name \"\xE2\x82\" ) )", 1, "the name of a rom is not UTF-8"},
        {"game ( name a\nrom ( name x size 1 crc 123 ) )", 2,
         "the crc of a rom is not 8 hex digits: \"123\""},
        {"", 0, "the text holds no block: it is no clrmamepro DAT"},
        {"\xEF\xBB\xBF \r\n\t", 0, "the text holds no block: it is no clrmamepro DAT"},
    };
    for (const broken& c : cases)
        EXPECT_EQ(parse(c.text), (outcome{false, c.line, c.what, ""})) << c.text;
    // Well-formed UTF-8 of every length is taken.
    EXPECT_TRUE(parse("game ( name \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\xBF\" )").parsed);
}

TEST(clrmamepro, takes_nothing_more_once_it_has_failed)
{
    dat::dat_builder builder;
    dat::clrmamepro_parser parser;
    dat::start_clrmamepro(parser, builder);
    std::uint64_t line = 0;
    std::string what;
    ASSERT_FALSE(dat::feed_clrmamepro(parser, as_bytes("\n)"), line, what));
    EXPECT_EQ(line, 2U);
    // Cleared so that the 2 expected below must have been written again after the failure, and is
    // not left over from the first call.
    line = 0;
    EXPECT_FALSE(dat::feed_clrmamepro(parser, as_bytes("game ( name g )"), line, what));
    EXPECT_FALSE(dat::end_clrmamepro(parser, line, what));
    EXPECT_EQ(line, 2U);
    EXPECT_EQ(what, "a ) that closes no block");
    // The game in the second piece is well formed, and still must not reach the builder.
    EXPECT_TRUE(builder.result.games.empty());
}

// A name just short of the cap is taken, and a token at the cap by the
// parser (the model holds names shorter than 64 KiB); one beyond it is
// refused as soon as the cap is passed, fed in pieces, without the rest of
// it being held.
TEST(clrmamepro, refuses_a_token_beyond_the_cap_as_soon_as_it_passes_it)
{
    const std::size_t cap = dat::max_token_bytes;
    // One byte short of the cap, the longest name that the model takes.
    const std::string longest(cap - 1, 'a');
    const outcome taken = parse("game ( name " + longest + " )");
    ASSERT_TRUE(taken.parsed) << taken.what;
    EXPECT_EQ(taken.model, "dat \"\"\ngame \"" + longest + "\"\n");
    EXPECT_TRUE(parse("game ( name \"" + longest + "\" )").parsed);
    // The message is about the name and not about the token's length: the parser let a token of
    // exactly the cap through, and the name was refused after that.
    EXPECT_EQ(parse("game ( name " + std::string(cap, 'a') + " )").what,
              "a name of 64 KiB or more");

    for (const std::string opening : {"\n\ngame ( name ", "\n\ngame ( name \""}) {
        dat::dat_builder builder;
        dat::clrmamepro_parser parser;
        dat::start_clrmamepro(parser, builder);
        std::uint64_t line = 0;
        std::string what;
        ASSERT_TRUE(dat::feed_clrmamepro(parser, as_bytes(opening), line, what));
        const std::string piece(4096, 'b');
        std::size_t fed = 0;
        // The bound on fed ends the loop should the parser never refuse.
        while (fed <= 4 * cap && dat::feed_clrmamepro(parser, as_bytes(piece), line, what))
            fed += piece.size();
        // With a cap of 64 KiB and pieces of 4096 bytes, 16 pieces fill the token exactly and are
        // taken. The 17th is refused and so isn't added to fed.
        EXPECT_EQ(fed, cap) << opening;  // the piece that passed the cap failed
        EXPECT_EQ(line, 3U);
        const std::string kind = opening.back() == '"' ? "a quoted string" : "a word";
        EXPECT_EQ(what, kind + " is longer than 64 KiB, the most a DAT's token may be");
        // The token is still within the cap after the refusal, so the piece that went too far was
        // not added whole.
        EXPECT_LE(parser.token.size(), cap);
    }
}

TEST(clrmamepro, refuses_blocks_nested_beyond_the_cap_at_the_first_too_deep)
{
    // Each ( ends its line, so the k-th one written is on line k, and the line of a refusal tells
    // which ( was one too many. Any block in the opening must be closed by the caller.
    const auto nested = [](const std::string& opening, std::size_t depth) {
        std::string text = opening;
        for (std::size_t k = 0; k < depth; ++k)
            text += "(\n";
        for (std::size_t k = 0; k < depth; ++k)
            text += ")";
        return text;
    };
    // A top-level block is one deep, a game's own block two.
    EXPECT_TRUE(parse(nested("emulator ", 64)).parsed);
    EXPECT_EQ(parse(nested("emulator ", 65)),
              (outcome{false, 65, "blocks nest deeper than 64", ""}));
    EXPECT_TRUE(parse(nested("game ( name g disk ", 63) + ")").parsed);
    EXPECT_EQ(parse(nested("game ( name g disk ", 64) + ")"),
              (outcome{false, 64, "blocks nest deeper than 64", ""}));
    EXPECT_TRUE(parse(nested("game ( name g rom ( name r size 1 flags ", 62) + "))").parsed);
    // The game and the rom take two levels, so 62 more reach 64 and the 63rd is too deep.
    EXPECT_EQ(parse(nested("game ( name g rom ( name r size 1 flags ", 63) + "))"),
              (outcome{false, 63, "blocks nest deeper than 64", ""}));
    // A million parentheses, refused at the very first here, and at the 65th in the line below,
    // where a word comes before them.
    EXPECT_EQ(parse(std::string(1 << 20, '(')).what, "a ( with no block's name before it");
    EXPECT_EQ(parse("x " + std::string(1 << 20, '(')).what, "blocks nest deeper than 64");
}

TEST(clrmamepro, tells_a_clrmamepro_dat_by_its_first_block)
{
    struct start {
        std::string bytes;
        bool is_one;
    };
    // The first word must be one of the names exactly, in lower case and unquoted, with nothing
    // but blank space between it and its (. The emulator text is turned down although the parser
    // would take it as a DAT of no games. The NUL text again needs its length, 7.
    const start starts[] = {
        {"clrmamepro (\n\tname \"x\"", true},
        {"game (", true},
        {"machine(name", true},
        {"resource\r\n\t (", true},
        {"\xEF\xBB\xBF\r\n  clrmamepro (", true},
        {"\n\n\ngame\n\n(", true},
        {"emulator ( name x )", false},
        {"games (", false},
        {"Game (", false},
        {"\"game\" (", false},
        {"game name (", false},
        {"game", false},  // cut short: can't be told
        {"game  ", false},
        {"clrmame", false},
        {"<?xml version=\"1.0\"?>\n<datafile>", false},
        {"\xEF\xBB\xBF<datafile>", false},
        {"\xEF\xBB game (", false},
        {"", false},
        {std::string("\0game (", 7), false},
    };
    for (const start& s : starts)
        EXPECT_EQ(dat::looks_like_clrmamepro(as_bytes(s.bytes)), s.is_one) << s.bytes;
}

}  // namespace
