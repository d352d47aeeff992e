// The parts of reading a DAT that are the dat library's own. A DAT's bytes
// come through a dat_input, a piece at a time, from a file, a pipe, memory,
// or a zip's member or a gzip's stream (zip_libarchive.cpp, or
// zip_refused.cpp where no zip is read); read.cpp tells the format from the
// first bytes and hands the input to that format's front end, which turns
// what it reads into calls of the three model functions (model.cpp). The XML
// front ends (xml_expat.cpp, or Windows' xml_xmllite.cpp) share what XML's
// elements mean in xml_dat.cpp; CMake picks one XML and one zip backend.
#pragma once

#include "dat/dat.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dat {

// ---- Bounds, whatever a DAT holds --------------------------------------

// The longest token a front end takes: a name, a value, a tag with its
// attributes, a comment, a text between tags. Far above any name or digest
// a DAT gives; a longer one is refused at its line, as soon as it is seen.
inline constexpr std::size_t max_token_bytes = std::size_t{64} << 10;
// The deepest that elements (or clrmamepro blocks) may nest.
inline constexpr std::size_t max_depth = 64;
// The most a front end is handed at a time.
inline constexpr std::size_t piece_bytes = std::size_t{64} << 10;

// ---- The input ------------------------------------------------------------

// Set where reading the bytes failed; what says why.
struct read_trouble {
    bool interrupted = false;
    std::string what;
};

// Where the bytes come from.
struct byte_source {
    // Reads up to length bytes into buffer: the number read, 0 at the end,
    // or -1 with trouble set.
    std::int64_t (*read)(void* state, std::uint8_t* buffer, std::size_t length,
                         read_trouble& trouble) = nullptr;
    // Moves to position, for an archive's reader; nullptr where the bytes
    // can be read only in order (a pipe, a zip's member).
    bool (*seek)(void* state, std::uint64_t position, read_trouble& trouble) = nullptr;
    void* state = nullptr;
    std::int64_t size = -1;  // where known: a regular file, memory
};

struct dat_input {
    byte_source source;
    interrupt_check interrupted = nullptr;
    // What it may give in all, and how a failure names it ("the file", "the
    // file in the zip").
    std::uint64_t limit = UINT64_MAX;
    const char* subject = "the file";
    std::vector<std::uint8_t> buffer;  // [start, end) is read but not yet given
    std::size_t start = 0;
    std::size_t end = 0;
    std::uint64_t position = 0;  // of the next byte to give
    bool ended = false;
    bool failed = false;
    read_trouble trouble;  // where failed
};

// The next bytes, at most piece_bytes, valid until the next call; empty at
// the end. False where reading failed (input.trouble says why: the source
// failed, an interrupt, more than input.limit): the front end then stops and
// gives false.
bool next_piece(dat_input& input, std::span<const std::uint8_t>& piece);

// The bytes not yet given, at least wanted of them (at most piece_bytes)
// unless the input ends first; nothing is given by looking. Empty and
// input.failed where reading failed. A front end may rewrite them before it
// takes them (XmlLite's blanked DOCTYPE).
std::span<std::uint8_t> peek(dat_input& input, std::size_t wanted);

// Moves a source that can seek to position; false where it can't.
bool seek_input(dat_input& input, std::uint64_t position);

// ---- The model ------------------------------------------------------------

// One field of an entry, as its DAT writes it (an XML attribute, a clrmamepro
// field and its value); names and values are UTF-8, XML's entities decoded.
struct dat_field {
    std::string_view name;
    std::string_view value;
};

struct dat_builder {
    datafile result;
    std::uint64_t limit = max_dat_bytes;  // the most a DAT may be (lowered by tests)
    bool game_open = false;               // add_game was called: roms go to the last game
    bool begun = false;                   // start_dat was called
    std::string member;                   // the zip's member being read; empty elsewhere
    std::string dat_member;               // the member where the DAT began
    // Set on a failure: where and what. not_dat: the failure is that the
    // input is no DAT (a zip passes over such a file beside its DAT).
    std::uint64_t failed_line = 0;
    std::string failure;
    bool not_dat = false;
};

// Gives false with builder's failure set.
bool fail(dat_builder& builder, std::uint64_t line, std::string what);

// A front end calls this once it knows that its input is a DAT (an XML root
// is a DAT's), before it adds anything: false where one was read already
// (another member of the zip).
bool start_dat(dat_builder& builder);

// The DAT's own name (its header's), appended to: may be called several
// times as text arrives.
void add_dat_name(dat_builder& builder, std::string_view text);

// Opens the next game (a <game>, <machine> or clrmamepro game, machine or
// resource block); the roms added after it belong to it.
bool add_game(dat_builder& builder, std::string_view name, std::uint64_t line);

// One rom of the open game, its fields as the DAT writes them (name, size,
// crc, md5, sha1, sha256, status; any others ignored; an empty value is not
// given).
bool add_rom(dat_builder& builder, std::span<const dat_field> fields, std::uint64_t line);

// Orders the entries by size, polling interrupted; false where it came.
bool finish_dat(datafile& file, interrupt_check interrupted);

// The bytes the model holds, for the tests of its bound.
std::size_t model_bytes(const datafile& file);

// ---- Formats and front ends -----------------------------------------------

// What the first bytes tell.
enum class dat_format : std::uint8_t {
    empty,
    xml,
    clrmamepro,
    zip,
    gzip,
    seven_zip,
    rar,
    xz,
    bzip2,
    zstd,
    tar,
    unknown,  // text or data of no format read
};

// Looks at the first bytes of input, giving none of them. input.failed where
// they can't be read.
dat_format tell_format(dat_input& input);

// Whether read_plain reads a file of this format: a DAT's (XML, the
// clrmamepro text format), not an archive's.
bool is_dat_format(dat_format format);

// Why a file of this format is not read: "the file is a 7z archive, which
// is not read: ...", subject in place of "the file".
std::string not_read(dat_format format, std::string_view subject);

// Reads the plain DAT in input (told to be xml or clrmamepro) into builder:
// false with builder's failure (or input's) set.
bool read_plain(dat_input& input, dat_format format, dat_builder& builder);

// The front ends. Each reads its format from input into builder through the
// model's functions, and gives false on a failure: builder's, or input's
// where next_piece failed. The XML front end calls start_dat at its root,
// once it knows the document is a DAT; read_plain calls it for the others.
// Each bounds its tokens to max_token_bytes and its nesting to max_depth.
bool parse_xml(dat_input& input, dat_builder& builder);
// The clrmamepro text format's (clrmamepro.cpp).
bool parse_clrmamepro(dat_input& input, dat_builder& builder);

// The clrmamepro text format's parser, fed the DAT in pieces of any size
// (a token may be cut between them) and then ended. It holds a few tokens
// at most (the one being read, the last key and block name, the fields of
// the rom being read), each of max_token_bytes at most; its time is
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

// Whether a text is a clrmamepro DAT, told from its first bytes (a few KiB,
// or all of a shorter one): after a UTF-8 BOM and white space, a block
// clrmamepro, game, machine or resource and its (.
bool looks_like_clrmamepro(std::span<const std::uint8_t> first_bytes);

// The zip backends: the DAT in a zip (its one DAT, told by content, text
// files beside it passed over) or a gzip, read from input into builder.
bool read_zip(dat_input& input, dat_builder& builder);
bool read_gzip(dat_input& input, dat_builder& builder);

// read_dat_file's and read_dat_bytes's own: the DAT from source, of limit
// bytes at most (plain, or inflated from a zip or a gzip).
read_result read_dat_source(const byte_source& source, const std::string& path,
                            interrupt_check interrupted, std::uint64_t limit = max_dat_bytes);

// "1 GiB", "4 MiB", "64 KiB", or else "N bytes": a limit in a failure.
std::string describe_limit(std::uint64_t limit);

}  // namespace dat
