// What does not depend on the XML or zip library: the DAT's structure, its
// entries' digests, the file's reading and the matching.
#include "dat_parts.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

namespace dat {

namespace {

bool fail(dat_builder& builder, std::uint64_t line, std::string what)
{
    builder.failed_line = line;
    builder.failure = std::move(what);
    return false;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Hex of exactly twice the bytes' size, in either case.
bool decode_hex(std::string_view text, std::span<std::uint8_t> bytes)
{
    if (text.size() != bytes.size() * 2)
        return false;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        const int high = hex_value(text[2 * k]);
        const int low = hex_value(text[2 * k + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes[k] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

bool decode_size(std::string_view text, std::uint64_t& size)
{
    if (text.empty() || text.size() > 20)
        return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    size = value;
    return true;
}

std::string quoted(std::string_view text)
{
    // Enough of a bad value to recognise it, not a whole line of junk.
    constexpr std::size_t shown = 80;
    std::string out = "\"";
    out += text.substr(0, shown);
    if (text.size() > shown)
        out += "...";
    out += '"';
    return out;
}

bool read_rom(dat_builder& builder, std::span<const xml_attribute> attributes, std::uint64_t line)
{
    rom entry;
    entry.game = builder.game;
    bool has_name = false;
    bool has_size = false;
    for (const xml_attribute& attribute : attributes) {
        const std::string_view name = attribute.name;
        const std::string_view value = attribute.value;
        std::span<std::uint8_t> digest;
        unsigned bit = 0;
        if (name == "name") {
            entry.name = value;
            has_name = true;
        } else if (name == "size") {
            if (!decode_size(value, entry.size)) {
                return fail(builder, line,
                            "the size of a <rom> is no number of bytes: " + quoted(value));
            }
            has_size = true;
        } else if (name == "status") {
            entry.status = value;
        } else if (name == "crc") {
            digest = entry.expected.crc32;
            bit = digest_crc32;
        } else if (name == "md5") {
            digest = entry.expected.md5;
            bit = digest_md5;
        } else if (name == "sha1") {
            digest = entry.expected.sha1;
            bit = digest_sha1;
        } else if (name == "sha256") {
            digest = entry.expected.sha256;
            bit = digest_sha256;
        }
        // An empty digest is one the DAT does not give.
        if (bit != 0 && !value.empty()) {
            if (!decode_hex(value, digest)) {
                return fail(builder, line,
                            "the " + std::string(name) + " of a <rom> is not " +
                                std::to_string(digest.size() * 2) +
                                " hex digits: " + quoted(value));
            }
            entry.expected.given |= bit;
        }
    }
    if (!has_name)
        return fail(builder, line, "a <rom> has no name");
    if (!has_size)
        return fail(builder, line, "the <rom> \"" + entry.name + "\" has no size");
    if (builder.result.roms.size() >= UINT32_MAX)
        return fail(builder, line, "the DAT has too many entries");
    builder.result.roms.push_back(std::move(entry));
    return true;
}

}  // namespace

bool start_element(dat_builder& builder, std::string_view name,
                   std::span<const xml_attribute> attributes, std::uint64_t line)
{
    const xml_context parent = builder.open.empty() ? xml_context::other : builder.open.back();
    xml_context context = xml_context::other;
    if (!builder.seen_root) {
        if (name != "datafile") {
            return fail(builder, line,
                        "the document is no DAT: its root element is <" + std::string(name) +
                            ">, not <datafile>");
        }
        builder.seen_root = true;
        context = xml_context::datafile;
    } else if (parent == xml_context::datafile && name == "header") {
        context = xml_context::header;
    } else if (parent == xml_context::header && name == "name") {
        context = xml_context::header_name;
        builder.result.name.clear();
    } else if (parent == xml_context::datafile && name == "game") {
        const auto named = std::find_if(attributes.begin(), attributes.end(),
                                        [](const xml_attribute& a) { return a.name == "name"; });
        if (named == attributes.end())
            return fail(builder, line, "a <game> has no name");
        if (!add_game(builder, named->value, line))
            return false;
        context = xml_context::game;
    } else if (name == "rom") {
        if (parent != xml_context::game)
            return fail(builder, line, "a <rom> is outside a <game>");
        if (!add_rom(builder, attributes, line))
            return false;
    }
    // Anything else (a description, a category, another program's own
    // elements) is passed over, with what it holds.
    builder.open.push_back(context);
    return true;
}

void end_element(dat_builder& builder)
{
    if (!builder.open.empty())
        builder.open.pop_back();
}

void add_text(dat_builder& builder, std::string_view text)
{
    if (!builder.open.empty() && builder.open.back() == xml_context::header_name)
        add_dat_name(builder, text);
}

void add_dat_name(dat_builder& builder, std::string_view text)
{
    builder.result.name += text;
}

bool add_game(dat_builder& builder, std::string_view name, std::uint64_t line)
{
    if (builder.result.games.size() >= UINT32_MAX)
        return fail(builder, line, "the DAT has too many games");
    builder.game = static_cast<std::uint32_t>(builder.result.games.size());
    builder.result.games.emplace_back(name);
    return true;
}

bool add_rom(dat_builder& builder, std::span<const dat_field> fields, std::uint64_t line)
{
    if (builder.result.games.empty())
        return fail(builder, line, "a rom is outside a game");
    return read_rom(builder, fields, line);
}

namespace {

bool is_zip(std::span<const std::uint8_t> bytes)
{
    // A local file header, or the end record of an empty zip.
    return bytes.size() >= 4 && bytes[0] == 'P' && bytes[1] == 'K' &&
           ((bytes[2] == 3 && bytes[3] == 4) || (bytes[2] == 5 && bytes[3] == 6));
}

read_result failed(const std::string& path, std::string member, std::uint64_t line,
                   std::string what)
{
    read_result result;
    result.failure = {path, std::move(member), line, std::move(what)};
    return result;
}

read_result read_xml(std::span<const std::uint8_t> bytes, const std::string& path,
                     const std::string& member)
{
    dat_builder builder;
    builder.result.path = path;
    std::uint64_t line = 0;
    std::string what;
    if (!parse_xml(bytes, builder, line, what))
        return failed(path, member, line, std::move(what));
    if (!builder.seen_root) {
        // Known only at the end: its line is the last.
        const auto lines = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
        const bool ends_a_line = !bytes.empty() && bytes.back() == '\n';
        return failed(path, member, std::max<std::uint64_t>(1, ends_a_line ? lines : lines + 1),
                      "the document is no DAT: it has no <datafile>");
    }

    datafile& result = builder.result;
    result.by_size.resize(result.roms.size());
    for (std::uint32_t k = 0; k < result.by_size.size(); ++k)
        result.by_size[k] = k;
    std::stable_sort(result.by_size.begin(), result.by_size.end(),
                     [&](std::uint32_t a, std::uint32_t b) {
                         return result.roms[a].size < result.roms[b].size;
                     });
    read_result read;
    read.dat = std::move(result);
    return read;
}

}  // namespace

read_result read_dat_bytes(std::span<const std::uint8_t> bytes, const std::string& path)
{
    if (bytes.size() > max_dat_bytes) {
        return failed(path, "", 0,
                      "the file is larger than a DAT may be (" + describe_limit(max_dat_bytes) +
                          ")");
    }
    if (!is_zip(bytes))
        return read_xml(bytes, path, "");
    std::vector<std::uint8_t> unpacked;
    std::string member;
    std::string what;
    if (!unpack_zip(bytes, max_dat_bytes, unpacked, member, what))
        return failed(path, std::move(member), 0, std::move(what));
    return read_xml(unpacked, path, member);
}

read_result read_dat_file(const std::string& path)
{
    const std::filesystem::path name(std::u8string(path.begin(), path.end()));
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(name, error);
    if (error)
        return failed(path, "", 0, "can't be read: " + error.message());
    if (size > max_dat_bytes) {
        return failed(path, "", 0,
                      "the file is larger than a DAT may be (" + describe_limit(max_dat_bytes) +
                          ")");
    }
    std::ifstream in(name, std::ios::binary);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    // A file that grows meanwhile is read as far as its size was; one cut
    // short fails.
    if (!in || !in.read(reinterpret_cast<char*>(bytes.data()),  // NOLINT: bytes as chars
                        static_cast<std::streamsize>(bytes.size())))
        return failed(path, "", 0, "can't be read");
    return read_dat_bytes(bytes, path);
}

std::string describe_limit(std::uint64_t limit)
{
    constexpr std::uint64_t gib = std::uint64_t{1} << 30;
    if (limit % gib == 0)
        return std::to_string(limit / gib) + " GiB";
    return std::to_string(limit) + " bytes";
}

std::string describe_failure(const read_failure& failure)
{
    std::string text = failure.path;
    if (!failure.member.empty())
        text += " (" + failure.member + " in the zip)";
    if (failure.line != 0)
        text += ": line " + std::to_string(failure.line);
    text += ": ";
    text += failure.what;
    return text;
}

namespace {

// The entries of one size, as a range of by_size.
std::span<const std::uint32_t> entries_of_size(const datafile& dat, std::uint64_t size)
{
    const auto first = std::lower_bound(
        dat.by_size.begin(), dat.by_size.end(), size,
        [&](std::uint32_t entry, std::uint64_t wanted) { return dat.roms[entry].size < wanted; });
    const auto last = std::upper_bound(
        first, dat.by_size.end(), size,
        [&](std::uint64_t wanted, std::uint32_t entry) { return wanted < dat.roms[entry].size; });
    return {first, last};
}

bool agrees(const digests& expected, const digests& image)
{
    const unsigned wanted = expected.given;
    if ((wanted & image.given) != wanted)
        return false;
    return ((wanted & digest_crc32) == 0 || expected.crc32 == image.crc32) &&
           ((wanted & digest_md5) == 0 || expected.md5 == image.md5) &&
           ((wanted & digest_sha1) == 0 || expected.sha1 == image.sha1) &&
           ((wanted & digest_sha256) == 0 || expected.sha256 == image.sha256);
}

}  // namespace

unsigned digests_needed(std::span<const datafile> dats, std::uint64_t size)
{
    unsigned needed = 0;
    for (const datafile& dat : dats) {
        for (const std::uint32_t k : entries_of_size(dat, size))
            needed |= dat.roms[k].expected.given;
    }
    return needed;
}

verdict match_image(std::span<const datafile> dats, std::uint64_t size, const digests& image)
{
    verdict result;
    for (const datafile& dat : dats) {
        const std::span<const std::uint32_t> candidates = entries_of_size(dat, size);
        result.entries_of_size += candidates.size();
        for (const std::uint32_t k : candidates) {
            if (agrees(dat.roms[k].expected, image))
                result.matches.push_back({&dat, &dat.roms[k]});
        }
    }
    if (!result.matches.empty()) {
        result.kind = verdict_kind::matched;
    } else if (result.entries_of_size != 0) {
        result.kind = verdict_kind::no_digests_agree;
    } else {
        result.kind = verdict_kind::no_entry_of_size;
    }
    return result;
}

const std::string& game_name(const match& found)
{
    return found.dat->games[found.entry->game];
}

}  // namespace dat
