#include "cli/shown_name.h"

#include "util/util.h"

namespace cli {

namespace {

constexpr char hex[] = "0123456789abcdef";

void add_byte_escape(std::string& text, unsigned char byte)
{
    text += "\\x";
    text += hex[byte >> 4];
    text += hex[byte & 0x0F];
}

// Whether the character at text[at] is written as an escape; its length
// (1 for a byte that is not well-formed UTF-8) in length.
bool escaped_at(std::string_view text, std::size_t at, std::size_t& length)
{
    length = util::utf8_sequence_length(text, at);
    if (length == 0) {
        length = 1;
        return true;
    }
    return is_control_character(text, at, length);
}

// A run of backslashes is doubled only where what follows it would make
// its last one start an escape: an escape's letter, or an escaped character.
// A reader halves a run before such a letter, its last one left over where
// it starts an escape, and takes any other run as it stands.
bool backslashes_doubled(std::string_view text, std::size_t after)
{
    if (after >= text.size())
        return false;
    switch (text[after]) {
    case 'n':
    case 't':
    case 'r':
    case 'x':
    case 'u':
        return true;
    default:
        break;
    }
    std::size_t length = 0;
    return escaped_at(text, after, length);
}

void add_escape(std::string& text, std::string_view name, std::size_t at, std::size_t length)
{
    if (length == 1) {
        const auto byte = static_cast<unsigned char>(name[at]);
        if (byte == '\n') {
            text += "\\n";
        } else if (byte == '\t') {
            text += "\\t";
        } else if (byte == '\r') {
            text += "\\r";
        } else {
            add_byte_escape(text, byte);
        }
        return;
    }
    const std::uint32_t value = util::utf8_code_point(name, at, length);
    text += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        text += hex[(value >> shift) & 0x0F];
}

}  // namespace

bool is_control_character(std::string_view text, std::size_t at, std::size_t length)
{
    if (length > 3)
        return false;
    const std::uint32_t value = util::utf8_code_point(text, at, length);
    return value < 0x20 || (value >= 0x7F && value <= 0x9F) || value == 0x2028 || value == 0x2029;
}

std::string shown_name(std::string_view name)
{
    std::string text;
    text.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        std::size_t length = 0;
        if (escaped_at(name, at, length)) {
            add_escape(text, name, at, length);
        } else if (name[at] == '\\') {
            length = name.find_first_not_of('\\', at);
            length = (length == std::string_view::npos ? name.size() : length) - at;
            text.append(backslashes_doubled(name, at + length) ? 2 * length : length, '\\');
        } else {
            text.append(name, at, length);
        }
        at += length;
    }
    return text;
}

}  // namespace cli
