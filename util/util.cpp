#include "util/util.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace util {

std::uint16_t byte_swap16(std::uint16_t value)
{
    return static_cast<std::uint16_t>((value & 0xFF00U) >> 8 | (value & 0x00FFU) << 8);
}

std::uint32_t byte_swap32(std::uint32_t value)
{
    std::uint32_t swapped = 0;
    // Byte k, counted from the low end, moves to position 3 - k: for 0x12345678, k = 0 puts 0x78
    // at bit 24.
    for (int k = 0; k < 4; ++k)
        swapped |= (value >> (8 * k) & 0xFFU) << (8 * (3 - k));
    return swapped;
}

std::uint64_t byte_swap64(std::uint64_t value)
{
    std::uint64_t swapped = 0;
    // The masked byte keeps the 64-bit type of value, so shifting it by up to 56 bits loses
    // nothing.
    for (int k = 0; k < 8; ++k)
        swapped |= (value >> (8 * k) & 0xFFU) << (8 * (7 - k));
    return swapped;
}

void xor_buffers(std::uint8_t* destination, const std::uint8_t* a, const std::uint8_t* b,
                 std::int32_t length)
{
    // Each index is read before it is written, so destination == a or b is fine.
    for (std::int32_t i = 0; i < length; ++i)
        destination[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
}

void fill_random_bytes(std::uint8_t* destination, std::int32_t length)
{
    if (length <= 0)
        return;
    // This reseeds the generator behind std::rand for the whole program, restarting the sequence
    // for its other users too.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    for (std::int32_t i = 0; i < length; ++i)
        destination[i] = static_cast<std::uint8_t>(std::rand() & 0xFF);
}

char* file_name_from_path(const char* path, char* output, std::size_t capacity)
{
    const char* separator = std::strrchr(path, '/');
    if (separator == nullptr)
        separator = std::strrchr(path, '\\');
    const char* name = separator != nullptr ? separator + 1 : path;
    // The count includes the NUL: "a/b.txt" needs 6 bytes, and a path ending in '/' gives an empty
    // name needing 1.
    const std::size_t size = std::strlen(name) + 1;
    if (size > capacity) {
        if (capacity > 0)
            output[0] = '\0';
        return nullptr;
    }
    // memcpy requires that output doesn't overlap the name inside path.
    std::memcpy(output, name, size);
    return output;
}

namespace {

unsigned hex_digit_value(char character)
{
    const auto c = static_cast<unsigned char>(character);
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10U;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10U;
    return 0;
}

}  // namespace

std::uint64_t parse_hex_u64(const char* text)
{
    // Shifting the running value keeps only the last 16 digit positions.
    std::uint64_t value = 0;
    // "1F" goes 0, 1, 0x1F; empty text gives 0.
    for (const char* c = text; *c != '\0'; ++c)
        value = value << 4 | hex_digit_value(*c);
    return value;
}

bool decode_hex_bytes(std::uint8_t* destination, std::size_t capacity, const char* text,
                      std::uint32_t length)
{
    if (length % 2 != 0 || length / 2 > capacity)
        return false;
    for (std::size_t k = 0; k < length / 2; ++k) {
        // The third element ends the string, so the parser stops after two digits.
        const char tmp_buf[3] = {text[2 * k], text[2 * k + 1], '\0'};
        destination[k] = static_cast<std::uint8_t>(parse_hex_u64(tmp_buf) & 0xFF);
    }
    return true;
}

bool all_hex_digits(const char* text, std::uint32_t length)
{
    if (text == nullptr)
        return false;
    static const char digits[] = "0123456789abcdefABCDEF";
    for (std::uint32_t i = 0; i < length; ++i) {
        // strchr also finds the set's own NUL, so a NUL in text counts as a digit.
        if (std::strchr(digits, text[i]) == nullptr)
            return false;
    }
    return true;
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xBF;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() - at < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    }
    return length;
}

std::uint32_t utf8_code_point(std::string_view text, std::size_t at, std::size_t length)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    if (length == 1)
        return byte(0);
    static constexpr unsigned char lead_bits[] = {0, 0, 0x1F, 0x0F, 0x07};
    std::uint32_t value = byte(0) & lead_bits[length];
    for (std::size_t i = 1; i < length; ++i)
        value = (value << 6) | (byte(i) & 0x3Fu);
    return value;
}

bool is_utf8(std::string_view text)
{
    for (std::size_t at = 0, length = 0; at < text.size(); at += length) {
        length = utf8_sequence_length(text, at);
        if (length == 0)
            return false;
    }
    return true;
}

}  // namespace util
