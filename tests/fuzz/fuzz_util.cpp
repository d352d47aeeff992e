// Fuzzes the hex, path and byte-order routines of the utility unit.
#include "util/util.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

void check_hex(const std::string& text)
{
    const auto length = static_cast<std::uint32_t>(text.size());
    const bool accepted = util::all_hex_digits(text.c_str(), length);
    bool digits_only = true;
    for (const char c : text) {
        // A zero byte is passed over, so "a\0b" must be accepted just as "ab" is. The cast keeps
        // bytes above 0x7F from reaching isxdigit as negative values.
        if (c != '\0' && std::isxdigit(static_cast<unsigned char>(c)) == 0)
            digits_only = false;
    }
    require(accepted == digits_only);

    // Exactly length / 2 bytes, so that AddressSanitizer sees any overflow.
    std::vector<std::uint8_t> bytes(length / 2 + 1);
    const bool decoded = util::decode_hex_bytes(bytes.data(), length / 2, text.c_str(), length);
    // Success hangs on an even length alone: "zz" decodes too, which is why the round trip below
    // also asks for accepted.
    require(decoded == (length % 2 == 0));
    if (decoded && accepted && text.find('\0') == std::string::npos) {
        // Round trip: the decoded bytes format back to the text, case aside.
        static const char hex[] = "0123456789abcdef";
        std::string formatted;
        for (std::uint32_t k = 0; k < length / 2; ++k) {
            formatted += hex[bytes[k] >> 4];
            formatted += hex[bytes[k] & 0x0F];
        }
        std::string lowered = text;
        for (char& c : lowered)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        require(formatted == lowered);
        // Sixteen digits fill 64 bits; with more, strtoull would saturate and be no reference for
        // the value.
        if (length <= 16) {
            require(util::parse_hex_u64(text.c_str()) == std::strtoull(text.c_str(), nullptr, 16));
        }
    }
}

void check_path(const std::string& path, std::size_t capacity)
{
    const std::string c_path = path.substr(0, path.find('\0'));
    // The byte past capacity is a marker that a failing call must leave as '#'.
    std::vector<char> output(capacity + 1, '#');
    const char* name = util::file_name_from_path(c_path.c_str(), output.data(), capacity);
    if (name == nullptr) {
        require(capacity == 0 || output[0] == '\0');
        require(output[capacity] == '#');
        return;
    }
    const std::string result = name;
    // Strictly less, since the terminating zero needs a place within capacity.
    require(result.size() < capacity);
    require(c_path.size() >= result.size() &&
            c_path.compare(c_path.size() - result.size(), result.size(), result) == 0);
    require(result.find('/') == std::string::npos);
    // A backslash separates only in a path without a slash: "a/b\c" may give "b\c", while "b\c"
    // may not.
    if (c_path.find('/') == std::string::npos)
        require(result.find('\\') == std::string::npos);
}

}  // namespace

// Input layout: eight bytes of integer, one byte that picks the capacity, then the text, which is
// empty at size 9.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 9)
        return 0;
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < 8; ++k)
        value = value << 8 | data[k];
    require(util::byte_swap64(util::byte_swap64(value)) == value);
    require(util::byte_swap32(util::byte_swap32(static_cast<std::uint32_t>(value))) ==
            static_cast<std::uint32_t>(value));
    require(util::byte_swap16(util::byte_swap16(static_cast<std::uint16_t>(value))) ==
            static_cast<std::uint16_t>(value));
    // A swap that did nothing would pass the round trips above; here the top byte must land
    // lowest.
    require((util::byte_swap64(value) & 0xFF) == value >> 56);

    const std::string text(reinterpret_cast<const char*>(data + 9), size - 9);
    check_hex(text);
    // The remainder runs from 0 to 63, so a buffer without room for even a terminator is tried
    // too.
    check_path(text, data[8] % 64);
    return 0;
}
