// Reading a DAT: its bytes a piece at a time from a file, a pipe or memory,
// its format told from the first of them, and the front end of that format
// (or the zip backend) handed the rest.
#include "dat_parts.h"

#include "platform/errors.h"
#include "platform/files.h"

#include <algorithm>
#include <cstring>

namespace dat {

// ---- The input ------------------------------------------------------------

namespace {

// Latches the failure and drops the held bytes, so next_piece and peek hand out nothing from here
// on. The reason must already be in input.trouble. The false it returns lets a caller fail in one
// statement.
bool input_fails(dat_input& input)
{
    input.failed = true;
    input.start = input.end = 0;
    return false;
}

// True to go on. A null check counts as no interrupt.
bool check_interrupt(dat_input& input)
{
    if (input.interrupted == nullptr || !input.interrupted())
        return true;
    input.trouble.interrupted = true;
    input.trouble.what = "interrupted";
    return input_fails(input);
}

// Reads more after the bytes held, keeping them: false on a failure.
bool read_more(dat_input& input)
{
    // The end is a success that adds no bytes: next_piece then gives an empty piece and peek stops
    // short of what it wanted.
    if (input.ended)
        return true;
    if (!check_interrupt(input))
        return false;
    // Unread bytes move to the front to leave the whole tail free: with start 300 and end 512, 212
    // bytes move to 0 and end becomes 212. The two ranges may overlap, hence memmove. Spans handed
    // out earlier no longer hold what they did.
    if (input.start > 0) {
        std::memmove(input.buffer.data(), input.buffer.data() + input.start,
                     input.end - input.start);
        input.end -= input.start;
        input.start = 0;
    }
    // Both callers come here with fewer than piece_bytes held, so the read below has room for at
    // least one byte. A read of length 0 could return 0 and pass for the end of the input.
    if (input.buffer.size() < piece_bytes)
        input.buffer.resize(piece_bytes);
    const std::int64_t got = input.source.read(input.source.state, input.buffer.data() + input.end,
                                               input.buffer.size() - input.end, input.trouble);
    if (got < 0)
        return input_fails(input);
    if (got == 0) {
        input.ended = true;
        return true;
    }
    input.end += static_cast<std::size_t>(got);
    // Position counts the bytes already handed out, so adding those held gives how far the input
    // has been read. With a limit of 100, 60 handed out and 41 held make 101 and fail.
    if (input.position + (input.end - input.start) > input.limit) {
        input.trouble.what = std::string(input.subject) + " is larger than a DAT may be (" +
                             describe_limit(input.limit) + ")";
        return input_fails(input);
    }
    return true;
}

}  // namespace

// Gives everything held as one piece and counts it as taken; bytes left by peek come first, so
// none are lost. True with an empty piece means the end, false a failure. The piece points into
// input.buffer and holds only until the next read.
bool next_piece(dat_input& input, std::span<const std::uint8_t>& piece)
{
    piece = {};
    if (input.failed)
        return false;
    if (input.start == input.end && !read_more(input))
        return false;
    piece =
        std::span<const std::uint8_t>(input.buffer).subspan(input.start, input.end - input.start);
    input.position += piece.size();
    // Only the indices are reset. The bytes stay in the buffer, where the piece still points.
    input.start = input.end = 0;
    return true;
}

// Shows the next bytes without taking them. It may give more than wanted, as all held bytes are
// returned, and gives fewer only at the end or where wanted exceeds piece_bytes. Empty can mean an
// empty input or a failure, so callers look at input.failed.
std::span<std::uint8_t> peek(dat_input& input, std::size_t wanted)
{
    wanted = std::min(wanted, piece_bytes);
    // One read may bring less than was asked for, as a pipe does, so reading goes on until enough
    // is held or the input ends.
    while (!input.failed && !input.ended && input.end - input.start < wanted) {
        if (!read_more(input))
            return {};
    }
    if (input.failed)
        return {};
    return std::span(input.buffer).subspan(input.start, input.end - input.start);
}

// Moves the input to an absolute position. A source that can't seek gives false without marking
// the input as failed, so reading in order remains possible; an interrupt or a failed seek does
// mark it.
bool seek_input(dat_input& input, std::uint64_t position)
{
    if (input.source.seek == nullptr || input.failed)
        return false;
    if (!check_interrupt(input))
        return false;
    if (!input.source.seek(input.source.state, position, input.trouble))
        return input_fails(input);
    // The held bytes belong to the old place. Clearing ended lets reading go on after a seek back
    // from the end.
    input.start = input.end = 0;
    input.position = position;
    input.ended = false;
    return true;
}

// ---- Sources ----------------------------------------------------------------

namespace {

struct file_state {
    platform::system_file file;
    bool positioned = false;  // a regular file, read at positions; else in order
    std::uint64_t position = 0;
    // Kept here too, because read_file is handed only this state and not the dat_input.
    interrupt_check interrupted = nullptr;
};

// Gives the count of bytes read, 0 at the end, or -1 with trouble filled in. It returns only with
// one of these; a wait that ran out is handled inside the loop.
std::int64_t read_file(void* state, std::uint8_t* buffer, std::size_t length, read_trouble& trouble)
{
    auto& source = *static_cast<file_state*>(state);
    for (;;) {
        const std::int64_t got =
            source.positioned ? platform::read_at(source.file, buffer, length, source.position)
                              // Waits of 100 ms at most, so that an interrupt is seen while
                              // a writer stalls.
                              : platform::read_stream(source.file, buffer, length, 100);
        if (got >= 0) {
            source.position += static_cast<std::uint64_t>(got);
            return got;
        }
        // Taken before interrupted() runs, as that call could change the system's last error.
        const int error = platform::last_system_error();
        if ((got == platform::stream_waited || platform::is_interruption(error)) &&
            source.interrupted != nullptr && source.interrupted()) {
            trouble.interrupted = true;
            trouble.what = "interrupted";
            return -1;
        }
        // A wait that ran out is no error and goes round the loop again; any other negative result
        // ends the read.
        if (got != platform::stream_waited) {
            trouble.what = "can't be read: " + platform::system_error_text(error);
            return -1;
        }
    }
}

// Only notes the position for the next read_at, so it can't fail. It is offered as a seek only for
// files read at positions.
bool seek_file(void* state, std::uint64_t position, read_trouble& /*trouble*/)
{
    static_cast<file_state*>(state)->position = position;
    return true;
}

// The bytes are borrowed: whoever owns them must keep them until reading is done.
struct memory_state {
    std::span<const std::uint8_t> bytes;
    std::size_t position = 0;
};

// Copies what is left, up to length. With 10 bytes, position 8 and length 4 it gives 2, and the
// next call gives 0, the end.
std::int64_t read_memory(void* state, std::uint8_t* buffer, std::size_t length,
                         read_trouble& /*trouble*/)
{
    auto& source = *static_cast<memory_state*>(state);
    const std::size_t at = std::min(source.position, source.bytes.size());
    const std::size_t got = std::min(length, source.bytes.size() - at);
    std::copy_n(source.bytes.begin() + static_cast<std::ptrdiff_t>(at), got, buffer);
    source.position = at + got;
    return static_cast<std::int64_t>(got);
}

bool seek_memory(void* state, std::uint64_t position, read_trouble& /*trouble*/)
{
    auto& source = *static_cast<memory_state*>(state);
    // The smaller value is taken in 64 bits before narrowing, so a huge position becomes the end
    // even where size_t has 32 bits.
    source.position =
        static_cast<std::size_t>(std::min<std::uint64_t>(position, source.bytes.size()));
    return true;
}

}  // namespace

// ---- Formats ----------------------------------------------------------------

namespace {

// The size is checked first, so a text too short to reach the offset simply doesn't match: a tar's
// magic needs 262 bytes. Chars are compared as unsigned, since a plain char may be signed and 0xFD
// would then never equal its byte.
bool starts_with(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text)
{
    return bytes.size() >= at + text.size() &&
           std::equal(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

bool is_blank(std::uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

struct magic {
    // The table gives each length outright, because xz's magic ends in a NUL that a C string's
    // length would leave out. Its literal is split after \xFD because the 7 that follows would be
    // read as part of the hex escape.
    std::string_view bytes;
    std::size_t at;
    dat_format format;
};

// The first bytes of what is read, and of what is told to be refused.
constexpr std::array<magic, 9> magics = {{
    {{"PK\3\4", 4}, 0, dat_format::zip},
    {{"PK\5\6", 4}, 0, dat_format::zip},  // an empty zip
    {{"\x1F\x8B", 2}, 0, dat_format::gzip},
    {{"7z\xBC\xAF\x27\x1C", 6}, 0, dat_format::seven_zip},
    {{"Rar!\x1A\x07", 6}, 0, dat_format::rar},
    {{"\xFD"
      "7zXZ\0",
      6},
     0,
     dat_format::xz},
    {{"BZh", 3}, 0, dat_format::bzip2},
    {{"\x28\xB5\x2F\xFD", 4}, 0, dat_format::zstd},
    {{"ustar", 5}, 257, dat_format::tar},
}};

// XML, or the clrmamepro text format's first block, past blank space.
dat_format tell_text(std::span<const std::uint8_t> text)
{
    std::size_t at = 0;
    while (at < text.size() && is_blank(text[at]))
        ++at;
    if (at == text.size())
        return dat_format::unknown;
    if (text[at] == '<')
        return dat_format::xml;
    return looks_like_clrmamepro(text) ? dat_format::clrmamepro : dat_format::unknown;
}

}  // namespace

// Tries the magic numbers first, then UTF-16, then plain text. It only peeks, so the reader chosen
// afterwards still gets the input from its first byte. On a failed read it gives unknown, so the
// caller must check input.failed before trusting the answer.
dat_format tell_format(dat_input& input)
{
    // Enough for the magic numbers (a tar's is at 257) and a text's first
    // token after some blank lines; more only for a start of blank space.
    std::span<const std::uint8_t> head = peek(input, 512);
    if (input.failed)
        return dat_format::unknown;
    if (head.empty())
        return dat_format::empty;
    for (const magic& known : magics) {
        // bzip2's "BZh" is followed by its block size, a digit.
        const bool sure = known.format != dat_format::bzip2 ||
                          (head.size() > 3 && head[3] >= '1' && head[3] <= '9');
        // A text that merely begins with "BZh", such as "BZhello", is not sure and goes on to the
        // checks below.
        if (starts_with(head, known.at, known.bytes) && sure)
            return known.format;
    }
    // UTF-16, with or without its byte order mark: only XML is written so.
    if (head.size() >= 2 && (head[0] == 0 || head[1] == 0 || (head[0] == 0xFF && head[1] == 0xFE) ||
                             (head[0] == 0xFE && head[1] == 0xFF))) {
        // '<' is 3C 00 in little-endian UTF-16 and 00 3C in big-endian; a first byte of FE or FF
        // stands for the byte order mark. Other starts with a zero byte, such as 00 01, are
        // unknown.
        return head[0] == '<' || head[1] == '<' || head[0] >= 0xFE ? dat_format::xml
                                                                   : dat_format::unknown;
    }
    const std::size_t bom = starts_with(head, 0, "\xEF\xBB\xBF") ? 3 : 0;
    auto blank_to = [&] {
        std::size_t at = bom;
        while (at < head.size() && is_blank(head[at]))
            ++at;
        return at;
    };
    // Looks further where fewer than 64 bytes follow the blank space: 460 blanks in a head of 512
    // give 524 and read more, 400 give 464 and do not. An input already at its end has no more to
    // show.
    if (blank_to() + 64 > head.size() && !input.ended) {
        // The head must be taken anew, as reading may have moved or reallocated the buffer under
        // the old one.
        head = peek(input, piece_bytes);
        if (input.failed)
            return dat_format::unknown;
    }
    return tell_text(head.subspan(bom));
}

bool is_dat_format(dat_format format)
{
    return format == dat_format::xml || format == dat_format::clrmamepro;
}

std::string not_read(dat_format format, std::string_view subject)
{
    const std::string it(subject);
    const char* neither = " is neither an XML DAT nor a clrmamepro DAT";
    switch (format) {
    case dat_format::empty:
        return it + " is empty";
    case dat_format::seven_zip:
        return it + " is a 7z archive, which is not read: unpack the DAT from it and give that";
    case dat_format::rar:
        return it + " is a RAR archive, which is not read: unpack the DAT from it and give that";
    case dat_format::tar:
        return it + " is a tar archive, which is not read: unpack the DAT from it and give that";
    case dat_format::xz:
        return it + " is compressed with xz, which is not read: decompress it and give the DAT";
    case dat_format::bzip2:
        return it + " is compressed with bzip2, which is not read: decompress it and give the DAT";
    case dat_format::zstd:
        return it + " is compressed with zstd, which is not read: decompress it and give the DAT";
    // A zip or gzip that is the input itself goes from read_dat_source to its own reader, so these
    // two messages speak of one found inside another.
    case dat_format::zip:
        return it + " is a zip, which is not read inside another archive";
    case dat_format::gzip:
        return it + " is gzipped, which is not read inside another archive";
    case dat_format::xml:
    case dat_format::clrmamepro:
    case dat_format::unknown:
        break;
    }
    return it + neither;
}

// Reads a document that is not itself packed. For XML, start_dat waits until judge_root has
// accepted the root element; for clrmamepro, tell_text has already judged the start, so it is
// called here.
bool read_plain(dat_input& input, dat_format format, dat_builder& builder)
{
    // A known size is refused before any parsing. An unknown size is -1, which the first test
    // keeps from being cast to a huge number; read_more then holds the limit as bytes arrive.
    if (input.source.size > 0 && static_cast<std::uint64_t>(input.source.size) > builder.limit) {
        return fail(builder, 0,
                    std::string(input.subject) + " is larger than a DAT may be (" +
                        describe_limit(builder.limit) + ")");
    }
    input.limit = std::min(input.limit, builder.limit);
    switch (format) {
    case dat_format::xml:
        return parse_xml(input, builder);
    case dat_format::clrmamepro:
        return start_dat(builder) && parse_clrmamepro(input, builder);
    default:
        // Marks a document of another kind, as judge_root does, apart from a DAT with an error in
        // it.
        builder.not_dat = true;
        return fail(builder, 0, not_read(format, input.subject));
    }
}

// ---- A DAT from its file ------------------------------------------------------

namespace {

read_result failed(const std::string& path, std::string member, std::uint64_t line,
                   std::string what, bool interrupted = false)
{
    read_result result;
    result.failure = {path, std::move(member), line, std::move(what), interrupted};
    return result;
}

}  // namespace

// Tells the format, lets one reader fill the builder, then has finish_dat index the roms by size.
// The result carries either the finished model or a failure, never a partly filled model.
read_result read_dat_source(const byte_source& source, const std::string& path,
                            interrupt_check interrupted, std::uint64_t limit)
{
    dat_input input;
    input.source = source;
    input.interrupted = interrupted;
    dat_builder builder;
    builder.result.path = path;
    builder.limit = limit;
    const dat_format format = tell_format(input);
    bool read = false;
    // The format is only a placeholder here. Going on to read_plain would blame the content for
    // what was a failed read.
    if (input.failed) {
        read = false;
    } else if (format == dat_format::zip) {
        read = read_zip(input, builder);
    } else if (format == dat_format::gzip) {
        read = read_gzip(input, builder);
    } else {
        read = read_plain(input, format, builder);
    }
    if (read && !builder.begun) {
        // Known only at the end, where a front end saw no DAT.
        read = fail(builder, 0, "the document is no DAT");
    }
    // finish_dat gives false only when interrupted, so no other reason needs telling.
    if (read && !finish_dat(builder.result, input.interrupted))
        return failed(path, "", 0, "interrupted", true);
    if (!read && input.failed)
        return failed(path, builder.member, 0, input.trouble.what, input.trouble.interrupted);
    if (!read)
        return failed(path, builder.member, builder.failed_line, std::move(builder.failure));
    read_result result;
    result.dat = std::move(builder.result);
    return result;
}

read_result read_dat_bytes(std::span<const std::uint8_t> bytes, const std::string& path,
                           interrupt_check interrupted)
{
    // The source points at this local state, which lasts as long as the call that uses it.
    memory_state state{bytes, 0};
    return read_dat_source(
        {read_memory, seek_memory, &state, static_cast<std::int64_t>(bytes.size())}, path,
        interrupted);
}

read_result read_dat_file(const std::string& path, interrupt_check interrupted)
{
    file_state state;
    state.interrupted = interrupted;
    if (platform::open_for_reading(path.c_str(), state.file) != platform::open_status::opened) {
        const int error = platform::last_system_error();
        // Called an interrupt only if the check agrees; otherwise it is reported as a failed open
        // with the system's text.
        if (platform::is_interruption(error) && interrupted != nullptr && interrupted())
            return failed(path, "", 0, "interrupted", true);
        return failed(path, "", 0, "can't be read: " + platform::system_error_text(error));
    }
    platform::file_kind kind = platform::file_kind::other;
    std::int64_t size = 0;
    if (!platform::describe_file(state.file, kind, size)) {
        return failed(path, "", 0,
                      "can't be read: " +
                          platform::system_error_text(platform::last_system_error()));
    }
    // A folder may open without an error on some systems, so it is refused by its kind, in the
    // system's own words.
    if (kind == platform::file_kind::folder) {
        return failed(path, "", 0,
                      "can't be read: " +
                          platform::system_error_text(platform::is_a_folder_error()));
    }
    // A regular file is read at positions, which a zip's reader may move
    // about in; anything else (a pipe, a FIFO) once, in order.
    state.positioned =
        kind == platform::file_kind::regular && !platform::refuses_positioned_reads(state.file);
    // A null seek tells seek_input that the source can't be moved, and -1 tells read_plain that
    // the size is unknown.
    return read_dat_source(
        {read_file, state.positioned ? seek_file : nullptr, &state, state.positioned ? size : -1},
        path, interrupted);
}

}  // namespace dat
