// The clrmamepro text format: blocks `word ( ... )` of keys and values, a
// header block clrmamepro, a game, machine or resource block per game with
// a rom block per file, and any other block passed over. Tokens are bare
// words (any bytes but white space and parentheses) or quoted strings. The
// DAT comes in pieces of any size, as expat takes XML, and feeds the same
// builder the XML does: add_dat_name, add_game, add_rom.
#include "dat_parts.h"
#include "util/util.h"

#include <algorithm>

namespace dat {

namespace {

using parser_state = clrmamepro_parser;
using lexing = clrmamepro_parser::lexing;
using expecting = clrmamepro_parser::expecting;
using block = clrmamepro_parser::block;
using value_of = clrmamepro_parser::value_of;

// A key's place here is its index in rom_values and its bit in rom_given: crc is at 2, so its bit
// is 1 << 2 = 4.
constexpr std::array<std::string_view, clrmamepro_parser::rom_keys> rom_key_names{
    "name", "size", "crc", "md5", "sha1", "sha256", "status"};

constexpr std::array<std::uint8_t, 3> utf8_bom{0xEF, 0xBB, 0xBF};

// word has to stay first: its value is 0, which byte_kinds gives to each byte it does not name.
enum class byte_kind : std::uint8_t {
    word,
    space,
    carriage_return,
    newline,
    open,
    close,
    quote,
    control
};

// Built at compile time. All bytes start as word, then 0x00 to 0x1F become control, and only after
// that do tab, carriage return and newline get their own kinds, which the loop would otherwise
// overwrite. Bytes from 0x80 up stay word, so the lexer needs no knowledge of UTF-8.
constexpr std::array<byte_kind, 256> byte_kinds = [] {
    std::array<byte_kind, 256> kinds{};
    for (std::size_t b = 0; b < 0x20; ++b)
        kinds[b] = byte_kind::control;
    kinds[' '] = byte_kind::space;
    kinds['\t'] = byte_kind::space;
    kinds['\r'] = byte_kind::carriage_return;
    kinds['\n'] = byte_kind::newline;
    kinds['('] = byte_kind::open;
    kinds[')'] = byte_kind::close;
    kinds['"'] = byte_kind::quote;
    return kinds;
}();

byte_kind kind_of(std::uint8_t byte)
{
    return byte_kinds[byte];
}

bool is_space(byte_kind kind)
{
    return kind == byte_kind::space || kind == byte_kind::carriage_return ||
           kind == byte_kind::newline;
}

// Keeps the first failure and ignores later ones, so a follow-up error cannot hide its cause.
// Returns false so that callers can fail and return in one statement.
bool fail(parser_state& parser, std::uint64_t line, std::string what)
{
    if (!parser.failed) {
        parser.failed = true;
        parser.failed_line = line;
        parser.failure = std::move(what);
    }
    return false;
}

// Takes over the line and text the builder recorded when it refused a game or a rom, so that they
// reach the caller the same way as the parser's own failures.
bool failed_in_builder(parser_state& parser)
{
    return fail(parser, parser.builder->failed_line, parser.builder->failure);
}

// Enough of a token to recognise it, cut where a character begins. Its
// bytes stay as they are: the failure's whole text is escaped where it is
// shown.
std::string shown(std::string_view text)
{
    constexpr std::size_t most = 80;
    std::size_t cut = std::min(text.size(), most);
    // Steps back while the first byte left out is a UTF-8 continuation byte (10xxxxxx). With a
    // three-byte character at bytes 79 to 81, cut goes from 80 to 79 and the whole character is
    // dropped.
    while (cut < text.size() && cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80)
        --cut;
    std::string out = "\"";
    out += text.substr(0, cut);
    if (cut < text.size())
        out += "...";
    out += '"';
    return out;
}

// Counts the open blocks: 1 in a header or game, 2 in a rom, and one more for each level being
// passed over. An unknown block directly in a game gives 1 + 1 = 2.
std::uint32_t depth(const parser_state& parser)
{
    const std::uint32_t base = parser.in == block::none ? 0 : parser.in == block::rom ? 2 : 1;
    return base + parser.passed_over;
}

// Called once the new block is already counted, so a depth of exactly max_depth still passes.
bool within_depth(parser_state& parser, std::uint64_t line)
{
    if (depth(parser) > max_depth)
        return fail(parser, line, "blocks nest deeper than " + std::to_string(max_depth));
    return true;
}

enum class event : std::uint8_t { word, quoted, open, close };

// Only notes in opening what the block will be; the block is entered when take_block_open sees its
// parenthesis.
bool take_block_name(parser_state& parser, event what, std::uint64_t line)
{
    if (what == event::open)
        return fail(parser, line, "a ( with no block's name before it");
    if (what == event::close)
        return fail(parser, line, "a ) that closes no block");
    if (what == event::quoted) {
        return fail(parser, line,
                    "a quoted string, " + shown(parser.token) + ", where a block's name should be");
    }
    const std::string_view name = parser.token;
    // Without this test, a rom at the top level would be passed over like an unknown block and its
    // file lost without a word.
    if (name == "rom")
        return fail(parser, line, "a rom is outside a game");
    if (name == "clrmamepro") {
        parser.opening = block::header;
    } else if (name == "game" || name == "machine" || name == "resource") {
        parser.opening = block::game;
    } else {
        parser.opening = block::passed_over;
    }
    parser.seen_block = true;
    // Kept apart from token, which the next token overwrites while later messages still need the
    // name.
    parser.block_name = name;
    parser.block_line = line;
    parser.next = expecting::block_open;
    return true;
}

bool take_block_open(parser_state& parser, event what)
{
    if (what != event::open)
        return fail(parser, parser.block_line, "a ( is missing after " + shown(parser.block_name));
    // in stays none here, which is how take_passed_over knows to go back to block names once the
    // count is 0 again.
    if (parser.opening == block::passed_over) {
        parser.passed_over = 1;
        parser.next = expecting::block_name;
        return true;
    }
    parser.in = parser.opening;
    parser.game_named = false;
    parser.next = expecting::key;
    return true;
}

// Decides what a value is for before it arrives. value starts as nothing, so the value of a key
// not recognised here is read and dropped by take_field.
bool take_key_word(parser_state& parser, std::uint64_t line)
{
    const std::string_view key = parser.token;
    parser.key = key;
    parser.key_line = line;
    parser.value = value_of::nothing;
    parser.next = expecting::value;
    if (parser.in == block::header) {
        // The first name a header gives is the DAT's; another is passed over.
        if (key == "name" && !parser.dat_named)
            parser.value = value_of::dat_name;
    } else if (parser.in == block::game) {
        if (key == "name") {
            // The first name has already opened the game in the builder, so a second would open
            // another one from the same block.
            if (parser.game_named)
                return fail(parser, line, "the " + parser.block_name + " is named twice");
            parser.value = value_of::game_name;
        } else if (key == "rom") {
            // The builder files a rom under the game opened last.
            if (!parser.game_named) {
                return fail(parser, line,
                            "a rom comes before the name of its " + parser.block_name);
            }
            parser.rom_line = line;
            parser.next = expecting::rom_open;
        }
    } else {
        const auto* known = std::find(rom_key_names.begin(), rom_key_names.end(), key);
        if (known != rom_key_names.end()) {
            parser.field = static_cast<std::size_t>(known - rom_key_names.begin());
            // take_field sets the bit once the value is there, so a repeated key is refused even
            // if both values are equal.
            if ((parser.rom_given & (1U << parser.field)) != 0)
                return fail(parser, line, "the rom gives its " + parser.key + " twice");
            parser.value = value_of::rom_field;
        }
    }
    return true;
}

// Closes whichever block is open: a rom is handed to the builder and leads back to its game, while
// a header or game leads back to the top level.
bool close_block(parser_state& parser)
{
    if (parser.in == block::rom) {
        std::array<dat_field, clrmamepro_parser::rom_keys> fields;
        std::size_t count = 0;
        // Gathers the keys in the order of rom_key_names, not the DAT's. rom_values may still hold
        // an earlier rom's text, so the bit alone tells whether this rom gave a key: size and sha1
        // set bits 2 and 16, and count ends at 2.
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if ((parser.rom_given & (1U << k)) != 0)
                fields[count++] = {rom_key_names[k], parser.rom_values[k]};
        }
        if (!add_rom(*parser.builder, std::span(fields.data(), count), parser.rom_line))
            return failed_in_builder(parser);
        parser.rom_given = 0;
        parser.in = block::game;
        parser.next = expecting::key;
        return true;
    }
    // A header may go without a name, but a game may not. The failure names the line where the
    // block began, as its end may be far below.
    if (parser.in == block::game && !parser.game_named)
        return fail(parser, parser.block_line, "a " + parser.block_name + " has no name");
    parser.in = block::none;
    parser.next = expecting::block_name;
    return true;
}

bool take_key(parser_state& parser, event what, std::uint64_t line)
{
    if (what == event::close)
        return close_block(parser);
    if (what == event::open)
        return fail(parser, line, "a ( with no key before it");
    if (what == event::quoted) {
        return fail(parser, line,
                    "a quoted string, " + shown(parser.token) + ", where a key should be");
    }
    return take_key_word(parser, line);
}

// Only values that are kept must be UTF-8; those of unknown keys are dropped unchecked, so they
// cannot make the DAT fail.
bool take_field(parser_state& parser, std::uint64_t line)
{
    const std::string& text = parser.token;
    if (parser.value == value_of::dat_name) {
        if (!util::is_utf8(text))
            return fail(parser, line, "the DAT's name is not UTF-8");
        add_dat_name(*parser.builder, text);
        parser.dat_named = true;
    } else if (parser.value == value_of::game_name) {
        if (!util::is_utf8(text))
            return fail(parser, line, "the name of a " + parser.block_name + " is not UTF-8");
        // The game is added as soon as its name is read, not when its block closes, because the
        // roms that follow are filed under it.
        if (!add_game(*parser.builder, text, parser.block_line))
            return failed_in_builder(parser);
        parser.game_named = true;
    } else if (parser.value == value_of::rom_field) {
        if (!util::is_utf8(text))
            return fail(parser, line, "the " + parser.key + " of a rom is not UTF-8");
        parser.rom_values[parser.field] = text;
        parser.rom_given |= 1U << parser.field;
    }
    parser.next = expecting::key;
    return true;
}

bool take_value(parser_state& parser, event what, std::uint64_t line)
{
    if (what == event::close)
        return fail(parser, parser.key_line, "the key " + shown(parser.key) + " has no value");
    if (what == event::open) {
        // A key whose value is wanted must not be a block; passing it over would lose a name or a
        // checksum silently.
        if (parser.value != value_of::nothing) {
            return fail(parser, parser.key_line,
                        "the " + parser.key + " is a block, where a value should be");
        }
        // Another key's block (a disk, an archive, another program's own).
        parser.passed_over = 1;
        parser.next = expecting::key;
        return within_depth(parser, line);
    }
    return take_field(parser, line);
}

bool take_rom_open(parser_state& parser, event what, std::uint64_t line)
{
    if (what != event::open)
        return fail(parser, parser.rom_line, "a ( is missing after rom");
    parser.in = block::rom;
    // Forgets the keys of the rom before, so that neither the check for repeats nor close_block
    // sees them.
    parser.rom_given = 0;
    parser.next = expecting::key;
    return within_depth(parser, line);
}

// Only parentheses matter here; words and strings are dropped, so a rom inside an unknown block is
// never added. For disk ( a ( b ) ) the count goes 1, 2, 1, 0.
bool take_passed_over(parser_state& parser, event what, std::uint64_t line)
{
    if (what == event::open) {
        ++parser.passed_over;
        return within_depth(parser, line);
    }
    if (what == event::close && --parser.passed_over == 0)
        parser.next = parser.in == block::none ? expecting::block_name : expecting::key;
    return true;
}

// One token; a word's or a quoted string's text is in parser.token.
bool take(parser_state& parser, event what, std::uint64_t line)
{
    // Tested before next, which does not describe what stands inside a block being passed over.
    if (parser.passed_over > 0)
        return take_passed_over(parser, what, line);
    switch (parser.next) {
    case expecting::block_name:
        return take_block_name(parser, what, line);
    case expecting::block_open:
        return take_block_open(parser, what);
    case expecting::key:
        return take_key(parser, what, line);
    case expecting::value:
        return take_value(parser, what, line);
    case expecting::rom_open:
        return take_rom_open(parser, what, line);
    }
    return fail(parser, line, "the parser lost its place");
}

bool append(parser_state& parser, std::span<const std::uint8_t> bytes)
{
    // Tested before copying, and against the whole token so far, so the limit also holds for one
    // that arrives in many pieces.
    if (parser.token.size() + bytes.size() > max_token_bytes) {
        return fail(parser, parser.token_line,
                    std::string(parser.lex == lexing::word ? "a word" : "a quoted string") +
                        " is longer than " + describe_limit(max_token_bytes) +
                        ", the most a DAT's token may be");
    }
    parser.token.append(bytes.begin(), bytes.end());
    return true;
}

bool lex_between(parser_state& parser, std::uint8_t byte)
{
    switch (kind_of(byte)) {
    case byte_kind::space:
    case byte_kind::carriage_return:
        return true;
    // The one place where lines are counted: a word stops before its newline, and a string that
    // meets one is refused. Carriage returns do not count, so CR LF is a single line.
    case byte_kind::newline:
        ++parser.line;
        return true;
    case byte_kind::open:
        return take(parser, event::open, parser.line);
    case byte_kind::close:
        return take(parser, event::close, parser.line);
    case byte_kind::quote:
        parser.lex = lexing::quoted;
        // The opening quote is not kept, so an empty string gives an empty token, which is still a
        // token.
        parser.token.clear();
        parser.token_line = parser.line;
        return true;
    case byte_kind::control:
        break;
    case byte_kind::word:
        parser.lex = lexing::word;
        // lex has already moved past this byte, so it is stored here; lex then appends the rest of
        // the word.
        parser.token.assign(1, static_cast<char>(byte));
        parser.token_line = parser.line;
        return true;
    }
    static constexpr char hex[] = "0123456789abcdef";
    return fail(parser, parser.line,
                std::string("the byte 0x") + hex[byte >> 4] + hex[byte & 0x0F] +
                    ", a control character, which a text DAT does not hold");
}

// What a quoted string ends at that is not its closing quote.
bool unclosed_string(parser_state& parser, std::uint8_t byte)
{
    // Both line ends get their own message, at the line where the string began. What is left is a
    // control byte, for which lex_between fails, so the result is false either way.
    const byte_kind kind = kind_of(byte);
    if (kind == byte_kind::newline || kind == byte_kind::carriage_return)
        return fail(parser, parser.token_line, "a quoted string is not closed on its line");
    parser.lex = lexing::between;  // the byte is refused as it would be anywhere
    return lex_between(parser, byte);
}

// A quoted string holds anything up to the next " on its line. The DATs
// that tools write use no escapes in them, so a backslash is a character
// like any other; a string that reaches the end of its line is refused
// rather than taken to run on, which would swallow the DAT's next lines.
bool in_string(byte_kind kind)
{
    return kind != byte_kind::quote && kind != byte_kind::newline &&
           kind != byte_kind::carriage_return && kind != byte_kind::control;
}

// A " in a bare word is one of its bytes: only at a token's start does it
// open a quoted string.
bool in_word(byte_kind kind)
{
    return kind == byte_kind::word || kind == byte_kind::quote;
}

// Works through one piece and leaves an unfinished token in parser.token, with parser.lex telling
// its kind, so a token may be split anywhere: a piece ending in "Foo and a next one starting with
// bar" give the single string Foobar.
bool lex(parser_state& parser, std::span<const std::uint8_t> bytes)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (parser.lex == lexing::between) {
            if (!lex_between(parser, bytes[at++]))
                return false;
            continue;
        }
        const bool word = parser.lex == lexing::word;
        std::size_t end = at;
        while (end < bytes.size() &&
               (word ? in_word(kind_of(bytes[end])) : in_string(kind_of(bytes[end]))))
            ++end;
        // Done before the end of the token is looked at, so that the part in this piece is kept
        // when the piece runs out.
        if (!append(parser, bytes.subspan(at, end - at)))
            return false;
        at = end;
        if (at == bytes.size())
            break;  // the token goes on in the next piece
        if (word) {
            // The byte that ended the word is not consumed; lex_between gets it next. That is how
            // game( gives a word and then an opening parenthesis.
            parser.lex = lexing::between;
            if (!take(parser, event::word, parser.token_line))
                return false;
        } else if (kind_of(bytes[at]) == byte_kind::quote) {
            // Steps over the closing quote, which lex_between would otherwise take for the start
            // of another string.
            ++at;
            parser.lex = lexing::between;
            if (!take(parser, event::quoted, parser.token_line))
                return false;
        } else if (!unclosed_string(parser, bytes[at])) {
            return false;
        }
    }
    return true;
}

bool report(const parser_state& parser, std::uint64_t& line, std::string& what)
{
    line = parser.failed_line;
    what = parser.failure;
    return false;
}

// The bytes of a BOM that began the DAT and then stopped short of one are
// its first bytes after all.
bool end_bom(parser_state& parser)
{
    parser.bom_done = true;
    // The matched bytes equal the start of utf8_bom, so they can be lexed from there and need not
    // have been saved. If none matched, the span is empty and nothing is lexed.
    return lex(parser, std::span(utf8_bom.data(), parser.bom_matched));
}

}  // namespace

// Has to run before the first piece is fed. The parser keeps a pointer to builder, which must
// therefore outlive it.
void start_clrmamepro(clrmamepro_parser& parser, dat_builder& builder)
{
    parser = clrmamepro_parser{};
    parser.builder = &builder;
}

// Takes the pieces in order; end_clrmamepro must follow the last one. line and what are set only
// when the result is false, and after a failure each further call gives the same one again.
bool feed_clrmamepro(clrmamepro_parser& parser, std::span<const std::uint8_t> piece,
                     std::uint64_t& line, std::string& what)
{
    if (parser.failed)
        return report(parser, line, what);
    std::size_t at = 0;
    while (!parser.bom_done && at < piece.size()) {
        // A BOM may be split between pieces, so bom_matched lasts across calls. On a mismatch at
        // stays where it is: for the bytes EF BB 41, end_bom lexes EF BB as the start of a word,
        // and 41 then joins it.
        if (piece[at] == utf8_bom[parser.bom_matched]) {
            ++at;
            parser.bom_done = ++parser.bom_matched == utf8_bom.size();
        } else if (!end_bom(parser)) {
            return report(parser, line, what);
        }
    }
    if (!lex(parser, piece.subspan(at)))
        return report(parser, line, what);
    return true;
}

// Finishes what only the end can decide: a BOM cut short, a last word with nothing after it, and
// blocks left open.
bool end_clrmamepro(clrmamepro_parser& parser, std::uint64_t& line, std::string& what)
{
    if (parser.failed || (!parser.bom_done && !end_bom(parser)))
        return report(parser, line, what);
    if (parser.lex == lexing::quoted) {
        fail(parser, parser.token_line, "a quoted string is not closed: the DAT ends in it");
    } else if (parser.lex == lexing::word) {
        // The end of the DAT closes a word as white space would. The result of take is not needed,
        // since parser.failed is tested next.
        parser.lex = lexing::between;
        take(parser, event::word, parser.token_line);
    }
    if (parser.failed)
        return report(parser, line, what);
    // Between blocks next is block_name, but so it is inside an unknown block at the top level,
    // which is why passed_over is tested as well below.
    if (parser.next == expecting::block_open) {
        fail(parser, parser.block_line,
             "a ( is missing after " + shown(parser.block_name) + ": the DAT ends there");
    } else if (parser.next != expecting::block_name || parser.passed_over > 0) {
        fail(parser, parser.block_line,
             "the block " + shown(parser.block_name) + " is not closed: the DAT ends in it");
    } else if (!parser.seen_block) {
        // No line is at fault in a DAT that is empty or all white space, so the line given is 0.
        fail(parser, 0, "the text holds no block: it is no clrmamepro DAT");
    }
    if (parser.failed)
        return report(parser, line, what);
    return true;
}

// Looks for an optional BOM, white space, one of four block names and a parenthesis, without
// running the parser. The answer is also false if the bytes end before the parenthesis, so the
// caller has to pass enough of them.
bool looks_like_clrmamepro(std::span<const std::uint8_t> first_bytes)
{
    std::size_t at = 0;
    if (first_bytes.size() >= utf8_bom.size() &&
        std::equal(utf8_bom.begin(), utf8_bom.end(), first_bytes.begin()))
        at = utf8_bom.size();
    while (at < first_bytes.size() && is_space(kind_of(first_bytes[at])))
        ++at;
    const std::size_t start = at;
    while (at < first_bytes.size() && in_word(kind_of(first_bytes[at])))
        ++at;
    // A word cut by the end of what was given can't be told.
    if (at == first_bytes.size())
        return false;
    const std::string_view word(reinterpret_cast<const char*>(  // NOLINT: bytes as chars
                                    first_bytes.data() + start),
                                at - start);
    // Narrower than the parser, which passes over a first block of another name; here such a text
    // is not recognised.
    if (word != "clrmamepro" && word != "game" && word != "machine" && word != "resource")
        return false;
    while (at < first_bytes.size() && is_space(kind_of(first_bytes[at])))
        ++at;
    return at < first_bytes.size() && first_bytes[at] == '(';
}

bool parse_clrmamepro(dat_input& input, dat_builder& builder)
{
    clrmamepro_parser parser;
    start_clrmamepro(parser, builder);
    std::uint64_t line = 0;
    std::string what;
    for (;;) {
        std::span<const std::uint8_t> piece;
        if (!next_piece(input, piece))
            return false;
        // An empty piece marks the end of the input, so it goes to end_clrmamepro, and the loop
        // then stops whatever the result.
        const bool parsed = piece.empty() ? end_clrmamepro(parser, line, what)
                                          : feed_clrmamepro(parser, piece, line, what);
        if (!parsed)
            return builder.failure.empty() ? fail(builder, line, std::move(what)) : false;
        if (piece.empty())
            return true;
    }
}

}  // namespace dat
