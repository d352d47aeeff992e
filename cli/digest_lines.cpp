#include "cli/digest_lines.h"

#include "platform/errors.h"

#include <utility>

namespace cli {

namespace {

// A name with a newline or a backslash is written escaped, the line marked
// by a backslash first, as the checksum tools write and read it: the line
// stays one line.
std::string tagged_name(const char* image, bool& escaped)
{
    std::string name;
    escaped = false;
    for (const char* at = image; *at != '\0'; ++at) {
        if (*at == '\\') {
            name += "\\\\";
            escaped = true;
        } else if (*at == '\n') {
            name += "\\n";
            escaped = true;
        } else {
            name += *at;
        }
    }
    return name;
}

}  // namespace

std::string digest_hex(const engine::image_digests& digests, std::size_t kind)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < engine::image_digest_kinds[kind].size; ++i) {
        const std::uint8_t byte = digests.values[kind][i];
        text += hex[byte >> 4];
        text += hex[byte & 0x0F];
    }
    return text;
}

std::string digests_unknown_reason(const engine::image_digests& digests, std::string_view image)
{
    switch (digests.lost) {
    case engine::digests_lost::no:
        return "";
    case engine::digests_lost::read_failed:
        return "a read from byte " + std::to_string(digests.lost_at) +
               " failed: " + platform::system_error_text(digests.error_number);
    case engine::digests_lost::not_read_whole:
        return "it was not read to its end";
    case engine::digests_lost::library_failed:
        return "the hashing library failed";
    case engine::digests_lost::out_of_memory:
        return "not enough memory";
    case engine::digests_lost::changed:
        return std::string(image) + " changed while it was read";
    }
    return "";
}

std::vector<std::string> digest_lines(const engine::image_digests& digests, unsigned shown,
                                      const char* image)
{
    std::vector<std::string> lines;
    bool escaped = false;
    const std::string name = tagged_name(image, escaped);
    const std::string unknown = digests_unknown_reason(digests, name);
    for (std::size_t kind = 0; kind < engine::image_digest_count; ++kind) {
        if ((shown & digests.asked & engine::image_digest_kinds[kind].bit) == 0)
            continue;
        std::string line = engine::digests_known(digests) && escaped ? "\\" : "";
        line += engine::image_digest_kinds[kind].tag;
        line += " (" + name + ")";
        if (engine::digests_known(digests)) {
            line += " = " + digest_hex(digests, kind);
        } else {
            // Never a digest of bytes that were not read; nor a line that a
            // checksum tool could take for one.
            line += " unknown: " + unknown;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace cli
