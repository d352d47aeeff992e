// The parts of reading a DAT that are the dat library's own: the builder
// that turns XML events into a datafile, which every XML backend calls
// (xml_expat.cpp, xml_xmllite.cpp), the clrmamepro text format's parser
// (clrmamepro.cpp), which calls the same builder, and the zip backends
// (zip_libarchive.cpp, zip_refused.cpp). CMake picks one of each.
#pragma once

#include "dat/dat.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dat {

struct xml_attribute {
    std::string_view name;
    std::string_view value;
};
// A field of a DAT's entry as every format gives it: a name and its value.
using dat_field = xml_attribute;

// The longest token (a name, a value) that a DAT's parser takes: far more
// than any real name or digest, and small enough that a DAT without one
// holds no parser's memory.
inline constexpr std::size_t max_dat_token_bytes = std::size_t{64} << 10;

// Where the builder is: one entry per open element.
enum class xml_context : std::uint8_t { other, datafile, header, header_name, game };

struct dat_builder {
    datafile result;
    std::vector<xml_context> open;
    bool seen_root = false;
    std::uint32_t game = 0;  // the open <game>'s index
    // Set by the builder when the XML is well formed but no DAT.
    std::uint64_t failed_line = 0;
    std::string failure;
};

// Each gives false, with builder.failure set, when the DAT is broken; the
// backend then stops. Names and text are UTF-8, entities decoded.
bool start_element(dat_builder& builder, std::string_view name,
                   std::span<const xml_attribute> attributes, std::uint64_t line);
void end_element(dat_builder& builder);
void add_text(dat_builder& builder, std::string_view text);

// What every format's parser calls. The DAT's own name (its header's),
// appended to. Opens the next game; the roms added after it belong to it.
// One rom of the open game, its fields as the DAT writes them (name, size,
// crc, md5, sha1, sha256, status; others are ignored).
void add_dat_name(dat_builder& builder, std::string_view text);
bool add_game(dat_builder& builder, std::string_view name, std::uint64_t line);
bool add_rom(dat_builder& builder, std::span<const dat_field> fields, std::uint64_t line);

// Parses the XML document in bytes into builder. On a failure gives false
// with line (0 where unknown) and what set; a failure the builder gave is
// passed on as it is.
bool parse_xml(std::span<const std::uint8_t> bytes, dat_builder& builder, std::uint64_t& line,
               std::string& what);

// The clrmamepro text format's parser, fed the DAT in pieces of any size
// (a token may be cut between them) and then ended. It holds a few tokens
// at most (the one being read, the last key and block name, the fields of
// the rom being read), each of max_dat_token_bytes at most; its time is
// linear in the DAT.
struct clrmamepro_parser {
    // Where the tokens are: between them, in a bare word, in a quoted string.
    enum class lexing : std::uint8_t { between, word, quoted };
    // What the next token is to be.
    enum class expecting : std::uint8_t { block_name, block_open, key, value, rom_open };
    // The block the keys belong to.
    enum class block : std::uint8_t { none, header, game, rom, passed_over };
    // What the value after a key is for.
    enum class value_of : std::uint8_t { nothing, dat_name, game_name, rom_field };
    static constexpr std::size_t rom_keys = 7;  // name, size, crc, md5, sha1, sha256, status

    dat_builder* builder = nullptr;
    std::uint64_t line = 1;
    std::uint8_t bom_matched = 0;  // of a UTF-8 BOM at the start
    bool bom_done = false;
    lexing lex = lexing::between;
    std::string token;
    std::uint64_t token_line = 0;

    expecting next = expecting::block_name;
    block in = block::none;
    block opening = block::none;  // the top-level block named, before its (
    std::string block_name;       // as written
    std::uint64_t block_line = 0;
    std::string key;
    std::uint64_t key_line = 0;
    value_of value = value_of::nothing;
    std::size_t field = 0;          // the rom field the value is for
    std::uint32_t passed_over = 0;  // how deep in a block passed over
    bool seen_block = false;
    bool dat_named = false;
    bool game_named = false;
    std::uint64_t rom_line = 0;
    std::array<std::string, rom_keys> rom_values;
    unsigned rom_given = 0;  // a bit per key of rom_values

    bool failed = false;
    std::uint64_t failed_line = 0;
    std::string failure;
};

// Each gives false on a broken DAT, or a failure the builder gave, with
// line (0 where none is to blame) and what set; the parser then takes
// nothing more.
void start_clrmamepro(clrmamepro_parser& parser, dat_builder& builder);
bool feed_clrmamepro(clrmamepro_parser& parser, std::span<const std::uint8_t> piece,
                     std::uint64_t& line, std::string& what);
bool end_clrmamepro(clrmamepro_parser& parser, std::uint64_t& line, std::string& what);
// The three at once, over a whole DAT, as parse_xml.
bool parse_clrmamepro(std::span<const std::uint8_t> bytes, dat_builder& builder,
                      std::uint64_t& line, std::string& what);

// Whether a text is a clrmamepro DAT, told from its first bytes (a few KiB,
// or all of a shorter one): after a UTF-8 BOM and white space, a block
// clrmamepro, game, machine or resource and its (.
bool looks_like_clrmamepro(std::span<const std::uint8_t> first_bytes);

// Unpacks the one file of the zip in bytes, of limit bytes at most (what is
// inflated counts, not what the zip claims). On a failure gives false with
// what set (member too, where it is known).
bool unpack_zip(std::span<const std::uint8_t> bytes, std::uint64_t limit,
                std::vector<std::uint8_t>& unpacked, std::string& member, std::string& what);

// "1 GiB", or else "N bytes": a limit in a failure.
std::string describe_limit(std::uint64_t limit);

}  // namespace dat
