// Names as a line of text shows them. A name comes from the command line, a
// file system, a zip or a DAT, and may hold any byte: printed raw, a newline
// in it writes a line of its own (a forged "OK" that a checksum tool reads),
// and an escape sequence drives the terminal. Every name on a line of either
// program goes through shown_name; the digest lines keep the checksum tools'
// own form (digest_lines.h), and JSON its own (checker/check_json.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cli {

// The name with its control characters (U+0000 to U+001F, U+007F, and
// U+0080 to U+009F written in UTF-8) and the line and paragraph separators
// (U+2028, U+2029) escaped: \n, \t and \r, \xHH for another byte below
// U+0080, \uHHHH for the others; a byte that is not part of well-formed
// UTF-8 as \xHH. A run of backslashes is doubled only where what follows
// it would read as an escape (n, t, r, x or u, or an escaped character), so
// that a Windows path (\\?\C:\Images) keeps its look and the text still
// reads back one way.
// Everything else stays as it is.
std::string shown_name(std::string_view name);

// Whether the well-formed sequence at text[at], of that length, is a
// character that ends or breaks a line or drives a terminal: a C0 or C1
// control, DEL, U+2028 or U+2029.
bool is_control_character(std::string_view text, std::size_t at, std::size_t length);

}  // namespace cli
