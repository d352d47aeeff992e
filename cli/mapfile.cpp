#include "cli/mapfile.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace cli {

namespace {

// The statuses a block line may give, and those of the status line (the
// phase of the run that wrote it).
constexpr const char* range_statuses = "?*/-+";
constexpr const char* status_line_statuses = "?*/-FGB+";

// The lines after the comments that are looked at, and the piece of the
// comments read at a time.
constexpr std::size_t looked_at_bytes = std::size_t{64} << 10;

// How far a mapfile's comments may run before its status line: they hold
// the command line of the run that wrote it, which the system bounds (Linux
// at 6 MiB, Windows at 32767 characters).
constexpr std::uint64_t longest_comments = std::uint64_t{64} << 20;

// ddrescue's own layout of a block line.
void add_map_line(std::string& text, const map_range& range)
{
    char line[64];
    std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", range.start,
                  range.size, range.status);
    text += line;
}

// ddrescue writes positions and sizes in hexadecimal, and reads decimal too.
bool is_number(std::string_view word)
{
    const bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
    if (hex)
        word.remove_prefix(2);
    return !word.empty() && std::all_of(word.begin(), word.end(), [hex](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return hex ? std::isxdigit(byte) != 0 : std::isdigit(byte) != 0;
    });
}

// The words of a line, into words; gives their count, or more than the
// room there is where more follow.
std::size_t split_words(std::string_view line, std::string_view (&words)[3])
{
    std::size_t count = 0;
    while (true) {
        const auto start = line.find_first_not_of(" \t\r");
        if (start == std::string_view::npos)
            return count;
        if (count == std::size(words))
            return count + 1;
        line.remove_prefix(start);
        const auto end = std::min(line.find_first_of(" \t\r"), line.size());
        words[count++] = line.substr(0, end);
        line.remove_prefix(end);
    }
}

bool is_status(std::string_view word, const char* statuses)
{
    return word.size() == 1 && std::strchr(statuses, word[0]) != nullptr;
}

// Where the first line that is neither a comment nor blank starts, looked
// for from the file's start (chunk holds its first bytes), however long its
// comment lines. False where the file ends first, where the comments run
// past longest_comments, or where a comment holds a NUL, which no name or
// command line does (an image that starts with '#' does).
bool find_first_line(const platform::system_file& file, std::string chunk, std::uint64_t size,
                     std::uint64_t& line_start)
{
    std::uint64_t chunk_at = 0;
    std::size_t at = 0;
    bool in_comment = false;
    line_start = 0;
    while (true) {
        while (at < chunk.size()) {
            if (in_comment) {
                const std::size_t line_end = chunk.find('\n', at);
                const std::size_t stop = std::min(line_end, chunk.size());
                if (std::memchr(chunk.data() + at, '\0', stop - at) != nullptr)
                    return false;
                at = stop;
                if (line_end == std::string::npos)
                    break;
                in_comment = false;
            }
            const char c = chunk[at];
            if (c == '#') {
                in_comment = true;
            } else if (c == '\n') {
                line_start = chunk_at + at + 1;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                return true;
            }
            ++at;
        }
        chunk_at += chunk.size();
        if (chunk_at >= size || chunk_at > longest_comments)
            return false;
        chunk.assign(looked_at_bytes, '\0');
        const std::int64_t got = platform::read_at(
            file, reinterpret_cast<std::uint8_t*>(chunk.data()), chunk.size(), chunk_at);
        if (got <= 0)
            return false;
        chunk.resize(static_cast<std::size_t>(got));
        at = 0;
    }
}

}  // namespace

void add_map_range(std::vector<map_range>& ranges, std::uint64_t start, std::uint64_t end,
                   char status)
{
    if (end <= start)
        return;
    if (!ranges.empty() && ranges.back().status == status &&
        ranges.back().start + ranges.back().size == start) {
        ranges.back().size += end - start;
        return;
    }
    ranges.push_back({start, end - start, status});
}

std::string lay_out_mapfile(std::string_view comments, const std::vector<map_range>& ranges)
{
    std::string text(comments);
    text += "# current_pos  current_status  current_pass\n";
    // Copying the non-tried where any byte is, else finished.
    const auto first_bad = std::find_if(ranges.begin(), ranges.end(), [](const map_range& range) {
        return range.status != map_finished;
    });
    char status[64];
    std::snprintf(status, sizeof status, "0x%08" PRIX64 "     %c               1\n",
                  first_bad == ranges.end() ? std::uint64_t{0} : first_bad->start,
                  first_bad == ranges.end() ? map_finished : map_non_tried);
    text += status;
    text += "#      pos        size  status\n";
    for (const map_range& range : ranges)
        add_map_line(text, range);
    return text;
}

bool reads_as_mapfile(std::string_view text, bool complete)
{
    bool status_seen = false;
    while (!text.empty()) {
        const auto line_end = text.find('\n');
        if (line_end == std::string_view::npos && !complete)
            break;  // cut short where the look ended
        const std::string_view line = text.substr(0, line_end);
        text.remove_prefix(line_end == std::string_view::npos ? text.size() : line_end + 1);
        const auto start = line.find_first_not_of(" \t\r");
        if (start == std::string_view::npos || line[start] == '#')
            continue;
        std::string_view words[3];
        const std::size_t count = split_words(line, words);
        if (!status_seen) {
            // current_pos current_status [current_pass]
            if ((count != 2 && count != 3) || !is_number(words[0]) ||
                !is_status(words[1], status_line_statuses) || (count == 3 && !is_number(words[2])))
                return false;
            status_seen = true;
        } else if (count != 3 || !is_number(words[0]) || !is_number(words[1]) ||
                   !is_status(words[2], range_statuses)) {
            return false;
        }
    }
    return status_seen;
}

bool holds_mapfile(const platform::system_file& file, std::string_view first, std::uint64_t size)
{
    std::uint64_t line_start = 0;
    if (!find_first_line(file, std::string(first), size, line_start))
        return false;
    // Lines that the first bytes already hold are not read again.
    if (line_start + looked_at_bytes <= first.size() || first.size() >= size) {
        const std::string_view lines =
            first.substr(std::min<std::uint64_t>(line_start, first.size()), looked_at_bytes);
        return !lines.empty() && reads_as_mapfile(lines, line_start + lines.size() >= size);
    }
    std::string lines(looked_at_bytes, '\0');
    const std::int64_t got = platform::read_at(file, reinterpret_cast<std::uint8_t*>(lines.data()),
                                               lines.size(), line_start);
    if (got <= 0)
        return false;
    lines.resize(static_cast<std::size_t>(got));
    return reads_as_mapfile(lines, line_start + lines.size() >= size);
}

}  // namespace cli
