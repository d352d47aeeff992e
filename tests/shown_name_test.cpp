#include "cli/shown_name.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace {

TEST(shown_name, escapes_controls_separators_and_bytes_that_are_not_utf8)
{
    const std::pair<std::string, std::string> cases[] = {
        {"disc.iso", "disc.iso"},
        {"", ""},
        // A newline and a forged line after it stay on one line.
        {"upload.iso\nSHA1 (victim.iso) = fad6\nupload.iso",
         "upload.iso\\nSHA1 (victim.iso) = fad6\\nupload.iso"},
        {"a\rb\tc", "a\\rb\\tc"},
        {std::string("\x00\x01\x1b[2J\x1f\x7f", 8), "\\x00\\x01\\x1b[2J\\x1f\\x7f"},
        // C1 controls as UTF-8, and the line and paragraph separators.
        {"a\xc2\x85"
         "b\xc2\x9b"
         "2J\xc2\x80\xc2\x9f",
         "a\\u0085b\\u009b2J\\u0080\\u009f"},
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9"
         "c",
         "a\\u2028b\\u2029c"},
        // Printable characters beyond ASCII stay as they are: the first
        // after the C1 controls, an accent, a euro sign, a character beyond
        // the first plane, the characters either side of U+2028/U+2029.
        {"\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\xe2\x80\xa7\xe2\x80\xaa",
         "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\xe2\x80\xa7\xe2\x80\xaa"},
        // Each byte that is not part of well-formed UTF-8, one escape each.
        {"a\xff"
         "b",
         "a\\xffb"},
        {"caf\xc3", "caf\\xc3"},                       // a lead byte at the end
        {"\xc3(", "\\xc3("},                           // a lead byte before ASCII
        {"\x80", "\\x80"},                             // a lone continuation byte
        {"\xc0\x80", "\\xc0\\x80"},                    // an overlong form
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
        {"\xe2\x80", "\\xe2\\x80"},                    // cut short
        // Backslashes stay as they are where nothing could read them as an
        // escape: a Windows path, a device's, a trailing one.
        {"C:\\Images\\disc.iso", "C:\\Images\\disc.iso"},
        {"\\\\.\\PhysicalDrive0", "\\\\.\\PhysicalDrive0"},
        {"\\\\?\\GLOBALROOT\\Device\\Null", "\\\\?\\GLOBALROOT\\Device\\Null"},
        {"a\\", "a\\"},
        // A run is doubled where it would: before n, t, r, x, u or an
        // escaped character.
        {"C:\\new\\x\\u\\t\\r", "C:\\\\new\\\\x\\\\u\\\\t\\\\r"},
        {"a\\\\new", "a\\\\\\\\new"},
        {"a\\\n", "a\\\\\\n"},
        {"a\\\\\n", "a\\\\\\\\\\n"},
        {"a\\\xff", "a\\\\\\xff"},
        {"a\\\xc2\x85", "a\\\\\\u0085"},
    };
    for (const auto& [name, shown] : cases)
        EXPECT_EQ(cli::shown_name(name), shown) << name;
}

// Each text shown reads back one way: a reader that halves a run of
// backslashes before n, t, r, x or u, its last one starting an escape where
// the run is odd, and takes any other run as it stands, gets the name back.
std::string read_back(const std::string& shown)
{
    std::string name;
    for (std::size_t at = 0; at < shown.size();) {
        if (shown[at] != '\\') {
            name += shown[at++];
            continue;
        }
        std::size_t run = shown.find_first_not_of('\\', at);
        run = (run == std::string::npos ? shown.size() : run) - at;
        at += run;
        const char next = at < shown.size() ? shown[at] : '\0';
        if (std::string_view("ntrxu").find(next) == std::string_view::npos || next == '\0') {
            name.append(run, '\\');
            continue;
        }
        name.append(run / 2, '\\');
        if (run % 2 == 0)
            continue;
        if (next == 'n' || next == 't' || next == 'r') {
            name += next == 'n' ? '\n' : next == 't' ? '\t' : '\r';
            at += 1;
        } else if (next == 'x') {
            name += static_cast<char>(std::stoi(shown.substr(at + 1, 2), nullptr, 16));
            at += 3;
        } else {
            const auto value =
                static_cast<unsigned>(std::stoi(shown.substr(at + 1, 4), nullptr, 16));
            if (value < 0x800) {
                name += static_cast<char>(0xC0 | (value >> 6));
            } else {
                name += static_cast<char>(0xE0 | (value >> 12));
                name += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
            }
            name += static_cast<char>(0x80 | (value & 0x3F));
            at += 5;
        }
    }
    return name;
}

TEST(shown_name, reads_back_one_way_and_holds_no_control_character)
{
    // Every pair of the bytes that matter, and each after a backslash.
    const std::string pieces[] = {"\\",           "\\\\",     "n",       "x",    "u",    "a",
                                  "\n",           "\x1b",     "\x7f",    "\xff", "\xc3", "\xc2\x85",
                                  "\xe2\x80\xa8", "\xc3\xa9", "\xe2\x82"};
    for (const std::string& first : pieces) {
        for (const std::string& second : pieces) {
            for (const std::string& third : pieces) {
                std::string name = first;
                name += second;
                name += third;
                name += first;
                const std::string shown = cli::shown_name(name);
                EXPECT_EQ(read_back(shown), name) << shown;
                for (const char c : shown) {
                    const auto byte = static_cast<unsigned char>(c);
                    EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << shown;
                }
                EXPECT_EQ(shown.find("\xc2\x85"), std::string::npos) << shown;
                EXPECT_EQ(shown.find("\xe2\x80\xa8"), std::string::npos) << shown;
            }
        }
    }
}

}  // namespace
