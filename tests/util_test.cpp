#include "util/util.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(byte_swap, reverses_the_bytes)
{
    EXPECT_EQ(util::byte_swap16(0x1234), 0x3412);
    // A signed 16-bit result would be promoted to -32513 here and differ from the int 0x80FF,
    // which is 33023.
    EXPECT_EQ(util::byte_swap16(0xFF80), 0x80FF);  // the top bit is no sign
    EXPECT_EQ(util::byte_swap16(0x00FF), 0xFF00);
    EXPECT_EQ(util::byte_swap32(0x12345678U), 0x78563412U);
    // With the top bit set, a shift on a signed type would smear ones: 0x800000FF shifted right by
    // 24 would give 0xFFFFFF80 instead of 0x80.
    EXPECT_EQ(util::byte_swap32(0x800000FFU), 0xFF000080U);
    EXPECT_EQ(util::byte_swap64(0x1122334455667788ULL), 0x8877665544332211ULL);
    EXPECT_EQ(util::byte_swap64(0xFF00000000000080ULL), 0x80000000000000FFULL);
}

TEST(xor_buffers, xors_length_bytes_and_nothing_more)
{
    const std::array<std::uint8_t, 4> a{0xFF, 0x0F, 0xAA, 0x01};
    const std::array<std::uint8_t, 4> b{0x0F, 0x0F, 0x55, 0x01};
    std::array<std::uint8_t, 4> out{9, 9, 9, 9};
    // The fourth pair is 0x01 and 0x01, so one step too many would turn the guard 9 into 0.
    util::xor_buffers(out.data(), a.data(), b.data(), 3);
    EXPECT_EQ(out, (std::array<std::uint8_t, 4>{0xF0, 0x00, 0xFF, 9}));

    // The length is signed, and nothing may be written unless it is positive. Taken as unsigned,
    // -1 would become 4294967295 and run far off the arrays.
    for (const std::int32_t length : {0, -1, INT32_MIN}) {
        std::array<std::uint8_t, 4> untouched{9, 9, 9, 9};
        util::xor_buffers(untouched.data(), a.data(), b.data(), length);
        EXPECT_EQ(untouched, (std::array<std::uint8_t, 4>{9, 9, 9, 9})) << length;
    }
}

TEST(xor_buffers, destination_may_be_a_source)
{
    std::array<std::uint8_t, 3> a{0x01, 0x02, 0x03};
    const std::array<std::uint8_t, 3> b{0x10, 0x20, 0x30};
    // The destination may be exactly the first source, the second source or both. This works as
    // long as a position is read from both sources before it is written; clearing the destination
    // first would break it.
    util::xor_buffers(a.data(), a.data(), b.data(), 3);
    EXPECT_EQ(a, (std::array<std::uint8_t, 3>{0x11, 0x22, 0x33}));

    std::array<std::uint8_t, 3> c{0xFF, 0x00, 0x0F};
    util::xor_buffers(c.data(), b.data(), c.data(), 3);
    EXPECT_EQ(c, (std::array<std::uint8_t, 3>{0xEF, 0x20, 0x3F}));

    // Any byte XORed with itself is 0, whatever the previous step left in the array.
    util::xor_buffers(c.data(), c.data(), c.data(), 3);
    EXPECT_EQ(c, (std::array<std::uint8_t, 3>{0, 0, 0}));
}

TEST(fill_random_bytes, fills_exactly_length_bytes)
{
    // 4096 bytes all equal to the guard byte would mean nothing was written.
    std::vector<std::uint8_t> buffer(4097, 0xC3);
    util::fill_random_bytes(buffer.data(), 4096);
    // Index 4096 is the one byte past the requested length and must keep its guard value.
    EXPECT_EQ(buffer[4096], 0xC3);
    std::size_t changed = 0;
    for (std::size_t i = 0; i < 4096; ++i) {
        if (buffer[i] != 0xC3)
            ++changed;
    }
    // Evenly spread bytes would match the guard about 4096 / 256 = 16 times, leaving some 4080
    // changed. The bound of 3000 is far below that, yet still catches a fill that stops halfway.
    EXPECT_GT(changed, 3000U);

    for (const std::int32_t length : {0, -1, -4096}) {
        std::array<std::uint8_t, 2> untouched{0xC3, 0xC3};
        util::fill_random_bytes(untouched.data(), length);
        EXPECT_EQ(untouched, (std::array<std::uint8_t, 2>{0xC3, 0xC3})) << length;
    }
}

TEST(fill_random_bytes, is_reseeded_from_the_clock_on_every_call)
{
    // Two calls in the same second give the same bytes; retry once if the
    // second changed between them.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::array<std::uint8_t, 64> first{};
        std::array<std::uint8_t, 64> second{};
        // Read before the first fill and compared after the second, so an unchanged value places
        // both calls within one second.
        const std::time_t before = std::time(nullptr);
        util::fill_random_bytes(first.data(), 64);
        util::fill_random_bytes(second.data(), 64);
        if (std::time(nullptr) != before)
            continue;
        // Both arrays start as zeros and would also be equal if nothing were written; the
        // preceding test covers that case.
        EXPECT_EQ(first, second);
        return;
    }
    GTEST_SKIP() << "the clock moved on between both attempts";
}

TEST(file_name_from_path, takes_what_follows_the_last_separator)
{
    struct path_case {
        const char* path;
        const char* name;
    };
    const path_case cases[] = {
        {"name", "name"},
        {"dir/name", "name"},
        {"dir\\name", "name"},
        {"dir\\sub/name", "name"},
        {"dir/sub\\name", "sub\\name"},  // a backslash counts only where there is no slash
        {"a/b/c.dat", "c.dat"},
        {"dir/", ""},
        {"/", ""},
        {"dir\\", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::array<char, 32> output{};
        // With no NUL in the buffer beforehand, the terminator has to come from the function, even
        // where the name is empty.
        output.fill('#');
        EXPECT_EQ(util::file_name_from_path(c.path, output.data(), output.size()), output.data())
            << c.path;
        EXPECT_STREQ(output.data(), c.name) << c.path;
    }
}

TEST(file_name_from_path, never_writes_past_its_capacity)
{
    // Exactly sized heap buffers, so AddressSanitizer sees any overflow.
    auto exact = std::make_unique<char[]>(5);
    // Four characters and the terminator fill the five bytes exactly.
    EXPECT_EQ(util::file_name_from_path("dir/name", exact.get(), 5), exact.get());
    EXPECT_STREQ(exact.get(), "name");

    auto short_by_one = std::make_unique<char[]>(4);
    // One byte too few gives a null result, and no shortened name is left in the buffer.
    EXPECT_EQ(util::file_name_from_path("dir/name", short_by_one.get(), 4), nullptr);
    EXPECT_STREQ(short_by_one.get(), "");

    char untouched = 'x';
    // With a capacity of 0 there is no room even for the terminator, so the byte must stay as it
    // is.
    EXPECT_EQ(util::file_name_from_path("name", &untouched, 0), nullptr);
    EXPECT_EQ(untouched, 'x');
}

TEST(parse_hex_u64, reads_big_endian_hex_with_non_digits_as_zero)
{
    struct hex_case {
        // An owning string, because one case is built at run time from 100 characters.
        std::string text;
        std::uint64_t value;
    };
    // A non-digit still takes up a digit position: "1g" is 1 then 0, so 0x10, and "0x10" is 0, 0,
    // 1, 0. In a 17-character text the leading 1 falls off the top of the 64 bits. The 1 after
    // "\xC3" is written as \x31 because a hex escape would swallow a plain digit that follows it.
    const hex_case cases[] = {
        {"", 0},
        {"FF", 255},
        {"ff", 255},
        {"1g", 0x10},
        {"0x10", 0x10},
        {"G", 0},
        {"\xC3\x31", 1},  // "\xC3" then "1": a character above 0x7F is a zero digit
        {"deadBEEF", 0xDEADBEEF},
        {"0123456789abcdef", 0x0123456789ABCDEFULL},
        {"FFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFULL},
        // Past 16 characters only the last 16 digit positions count.
        {"10000000000000000", 0},
        {"abc0123456789abcdef", 0x0123456789ABCDEFULL},
        {std::string(100, 'f'), 0xFFFFFFFFFFFFFFFFULL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(util::parse_hex_u64(c.text.c_str()), c.value) << c.text;
}

TEST(decode_hex_bytes, decodes_pairs_of_characters)
{
    struct decode_case {
        const char* text;
        std::vector<std::uint8_t> bytes;
    };
    // "zz" decodes to 0x00 and the call still succeeds, so a true result does not mean that the
    // text was pure hex.
    const decode_case cases[] = {
        {"0a1B", {0x0A, 0x1B}},
        {"zz10", {0x00, 0x10}},
        {"ffFF00", {0xFF, 0xFF, 0x00}},
    };
    for (const auto& c : cases) {
        const auto length = static_cast<std::uint32_t>(std::strlen(c.text));
        // Exactly length / 2 bytes on the heap, so AddressSanitizer sees any overflow.
        auto destination = std::make_unique<std::uint8_t[]>(length / 2);
        ASSERT_TRUE(util::decode_hex_bytes(destination.get(), length / 2, c.text, length))
            << c.text;
        EXPECT_EQ(std::vector<std::uint8_t>(destination.get(), destination.get() + length / 2),
                  c.bytes)
            << c.text;
    }
}

TEST(decode_hex_bytes, writes_nothing_for_odd_lengths_or_too_little_room)
{
    std::array<std::uint8_t, 4> destination{7, 7, 7, 7};
    const std::array<std::uint8_t, 4> untouched{7, 7, 7, 7};
    EXPECT_FALSE(util::decode_hex_bytes(destination.data(), destination.size(), "abc", 3));
    EXPECT_EQ(destination, untouched);
    // Length 0 is a success that writes nothing, unlike the odd length above.
    EXPECT_TRUE(util::decode_hex_bytes(destination.data(), destination.size(), "abcd", 0));
    EXPECT_EQ(destination, untouched);
    // Four characters need two bytes. The call is refused as a whole, without decoding the first
    // pair into the one byte there is.
    EXPECT_FALSE(util::decode_hex_bytes(destination.data(), 1, "abcd", 4));
    EXPECT_EQ(destination, untouched);
}

TEST(decode_hex_bytes, reads_no_character_past_length)
{
    // Four characters with no NUL after them, on the heap for AddressSanitizer.
    auto text = std::make_unique<char[]>(4);
    // Copying four bytes leaves out the NUL of the literal.
    std::memcpy(text.get(), "c0de", 4);
    std::array<std::uint8_t, 2> destination{};
    ASSERT_TRUE(util::decode_hex_bytes(destination.data(), destination.size(), text.get(), 4));
    EXPECT_EQ(destination, (std::array<std::uint8_t, 2>{0xC0, 0xDE}));
}

TEST(all_hex_digits, accepts_hex_digits_and_nul_only)
{
    struct digits_case {
        const char* text;
        std::uint32_t length;
        bool all_digits;
    };
    // Stricter than parse_hex_u64: the x of "0x10" and a leading space are refused. What lies past
    // the length is ignored, so "abcg" passes with 3 and fails with 4.
    const digits_case cases[] = {
        {"abcg", 4, false}, {"abcg", 3, true}, {"abcDEF09", 8, true}, {"\xC3", 1, false},
        {"ab", 3, true},  // the third character is the NUL
        {"", 0, true},      {"x", 0, true},    {" 1", 2, false},      {"0x10", 4, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::all_hex_digits(c.text, c.length), c.all_digits)
            << c.text << " / " << c.length;
    }
    // A null pointer gives false even for length 0, where an empty string gives true.
    EXPECT_FALSE(util::all_hex_digits(nullptr, 0));
    EXPECT_FALSE(util::all_hex_digits(nullptr, 8));
}

TEST(all_hex_digits, reads_no_character_past_length)
{
    auto text = std::make_unique<char[]>(3);
    std::memcpy(text.get(), "abc", 3);
    // No NUL follows the text, so the function must go by the length and may not search for the
    // end.
    EXPECT_TRUE(util::all_hex_digits(text.get(), 3));
}

TEST(utf8, tells_well_formed_sequences_from_overlongs_surrogates_and_the_rest)
{
    struct utf8_case {
        std::string_view bytes;
        std::size_t length;        // of the sequence at the start, 0 for none
        std::uint32_t code_point;  // where there is one
    };
    using namespace std::string_view_literals;
    const utf8_case cases[] = {
        {"a", 1, 'a'},
        {"\x7F", 1, 0x7F},
        {"\0"sv, 1, 0},
        {"\xC2\x80", 2, 0x80},
        {"\xDF\xBF", 2, 0x7FF},
        {"\xE0\xA0\x80", 3, 0x800},
        {"\xED\x9F\xBF", 3, 0xD7FF},
        {"\xEE\x80\x80", 3, 0xE000},
        {"\xEF\xBF\xBF", 3, 0xFFFF},
        {"\xF0\x90\x80\x80", 4, 0x10000},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        // Overlong forms.
        {"\xC0\x80", 0, 0},
        {"\xC1\xBF", 0, 0},
        {"\xE0\x80\x80", 0, 0},
        {"\xE0\x9F\xBF", 0, 0},
        {"\xF0\x80\x80\x80", 0, 0},
        {"\xF0\x8F\xBF\xBF", 0, 0},
        // Surrogates.
        {"\xED\xA0\x80", 0, 0},
        {"\xED\xBF\xBF", 0, 0},
        // Beyond U+10FFFF, and bytes that start nothing.
        {"\xF4\x90\x80\x80", 0, 0},
        {"\xF5\x80\x80\x80", 0, 0},
        {"\xF8\x88\x80\x80\x80", 0, 0},
        {"\xFE", 0, 0},
        {"\xFF", 0, 0},
        {"\x80", 0, 0},
        {"\xBF", 0, 0},
        // Cut short by the text's end, or by a byte that continues nothing.
        {"\xC2", 0, 0},
        {"\xE2\x82", 0, 0},
        {"\xF0\x90\x80", 0, 0},
        {"\xC2\x41", 0, 0},
        {"\xE2\x28\xA1", 0, 0},
        {"\xE2\x82\xC0", 0, 0},
        {"\xF0\x90\x28\xBC", 0, 0},
        {"\xF0\x90\x80\x7F", 0, 0},
    };
    for (const utf8_case& c : cases) {
        const std::string shown = testing::PrintToString(std::string(c.bytes));
        EXPECT_EQ(util::utf8_sequence_length(c.bytes, 0), c.length) << shown;
        if (c.length != 0) {
            EXPECT_EQ(util::utf8_code_point(c.bytes, 0, c.length), c.code_point) << shown;
        }
        EXPECT_EQ(util::is_utf8(c.bytes), c.length == c.bytes.size()) << shown;
        // The same after other characters: a sequence is told where it starts,
        // and text ends where the view does, not at a NUL.
        const std::string after = "x\xC3\xA9" + std::string(c.bytes);
        EXPECT_EQ(util::utf8_sequence_length(after, 3), c.length) << shown;
        EXPECT_EQ(util::is_utf8(after), c.length == c.bytes.size()) << shown;
        EXPECT_EQ(util::is_utf8(after.substr(0, 3 + c.length)), true) << shown;
    }
    EXPECT_TRUE(util::is_utf8(""));
    EXPECT_TRUE(util::is_utf8("a\xE2\x82\xAC!\xF0\x9F\x98\x80"));
    EXPECT_EQ(util::utf8_sequence_length("\xE2\x82\xAC!", 0), 3U);  // what follows is not its
    EXPECT_FALSE(util::is_utf8(std::string_view("\xC3\xA9", 1)));   // a view that cuts one
}

TEST(utf8, takes_every_sequence_of_up_to_four_bytes_that_decodes_in_range)
{
    // Against the rule as a decoder states it: continuation bytes 10xxxxxx,
    // the code point at least the least its length needs, no surrogate,
    // nothing above U+10FFFF. Every lead and second byte, with the later
    // bytes at the edges of their ranges.
    const auto expected_length = [](const std::uint8_t* b, std::size_t size) -> std::size_t {
        if (b[0] < 0x80)
            return 1;
        std::size_t length = 0;
        std::uint32_t value = 0;
        if ((b[0] & 0xE0) == 0xC0) {
            length = 2;
            value = b[0] & 0x1Fu;
        } else if ((b[0] & 0xF0) == 0xE0) {
            length = 3;
            value = b[0] & 0x0Fu;
        } else if ((b[0] & 0xF8) == 0xF0) {
            length = 4;
            value = b[0] & 0x07u;
        } else {
            return 0;
        }
        if (size < length)
            return 0;
        for (std::size_t i = 1; i < length; ++i) {
            if ((b[i] & 0xC0) != 0x80)
                return 0;
            value = value << 6 | (b[i] & 0x3Fu);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < least[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
            return 0;
        return length;
    };
    const std::uint8_t later[] = {0x00, 0x7F, 0x80, 0xBF, 0xC0, 0xFF};
    for (unsigned lead = 0; lead < 256; ++lead) {
        for (unsigned second = 0; second < 256; ++second) {
            for (const std::uint8_t third : later) {
                for (const std::uint8_t fourth : later) {
                    const std::uint8_t b[] = {static_cast<std::uint8_t>(lead),
                                              static_cast<std::uint8_t>(second), third, fourth};
                    for (std::size_t size = 1; size <= 4; ++size) {
                        const std::string_view text(reinterpret_cast<const char*>(b), size);
                        ASSERT_EQ(util::utf8_sequence_length(text, 0), expected_length(b, size))
                            << lead << " " << second << " " << unsigned{third} << " "
                            << unsigned{fourth} << " of " << size;
                    }
                }
            }
        }
    }
}

}  // namespace
