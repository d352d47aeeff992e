// Small free-standing routines for byte order, hexadecimal text, paths, byte
// buffers and UTF-8. None keeps state between calls except
// fill_random_bytes, through the standard pseudo-random generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace util {

// 0x1234 -> 0x3412.
std::uint16_t byte_swap16(std::uint16_t value);
// 0x12345678 -> 0x78563412.
std::uint32_t byte_swap32(std::uint32_t value);
// 0x1122334455667788 -> 0x8877665544332211.
std::uint64_t byte_swap64(std::uint64_t value);

// destination[i] = a[i] ^ b[i] for i < length; length <= 0 writes nothing.
// destination may be the same buffer as a or b.
void xor_buffers(std::uint8_t* destination, const std::uint8_t* a, const std::uint8_t* b,
                 std::int32_t length);

// Writes length bytes from the standard generator, seeded with the time in
// whole seconds on every call: two calls in one second give the same bytes.
// Not for keys, nonces or anything secret. length <= 0 writes nothing.
void fill_random_bytes(std::uint8_t* destination, std::int32_t length);

// Copies what follows the last '/' of path (or, only when path holds no '/',
// the last '\') into output, with its NUL; the whole path when it holds
// neither. Returns output, or nullptr when the name and its NUL don't fit in
// capacity bytes, in which case output holds the empty text (if capacity > 0).
char* file_name_from_path(const char* path, char* output, std::size_t capacity);

// Reads text (not null) up to its NUL as a big-endian hex number: 0-9, a-f
// and A-F are digits, any other character counts as a 0 digit ("0x10" is
// 0x10). Over 16 characters the value is that of the last 16 (mod 2^64).
std::uint64_t parse_hex_u64(const char* text);

// Decodes the first length characters of text, two per byte ("0a1B" -> 0x0A
// 0x1B, non-hex characters count as 0), into length / 2 bytes of destination.
// Writes nothing and returns false when length is odd or length / 2 exceeds
// capacity; length 0 writes nothing and returns true. Reads exactly length
// characters of text.
bool decode_hex_bytes(std::uint8_t* destination, std::size_t capacity, const char* text,
                      std::uint32_t length);

// True when each of the first length characters is a hex digit or NUL (a NUL
// counts as a digit); length 0 gives true, a null text false. Reads no
// character past length.
bool all_hex_digits(const char* text, std::uint32_t length);

// UTF-8 as RFC 3629 has it: no overlong form, no surrogate (U+D800 to
// U+DFFF), nothing above U+10FFFF.

// The length of the well-formed UTF-8 sequence that starts at text[at]
// (at < text.size()), or 0 where none does: a byte that starts no
// sequence, or one that text ends inside of.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// The code point of the well-formed sequence at text[at], of that length.
std::uint32_t utf8_code_point(std::string_view text, std::size_t at, std::size_t length);

// Whether the whole of text is well-formed UTF-8.
bool is_utf8(std::string_view text);

}  // namespace util
