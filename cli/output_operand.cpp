#include "cli/output_operand.h"

#include "cli/image_operand.h"
#include "cli/options.h"
#include "cli/report.h"
#include "cli/shown_name.h"
#include "engine/records.h"
#include "platform/errors.h"
#include "platform/files.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <string>

namespace cli {

namespace {

// The records looked at at each end of a file that may be a hash table, and
// the lines of a mapfile after its comments.
constexpr std::size_t looked_at_bytes = std::size_t{64} << 10;

// How far a mapfile's comments may run before its status line: they hold
// the command line of the run that wrote it, which the system bounds (Linux
// at 6 MiB, Windows at 32767 characters).
constexpr std::uint64_t longest_comments = std::uint64_t{64} << 20;

}  // namespace

const char* output_kind_text(platform::output_kind kind)
{
    switch (kind) {
    case platform::output_kind::folder:
        return "a folder";
    case platform::output_kind::character_device:
        return "a character device";
    case platform::output_kind::block_device:
        return "a block device";
    case platform::output_kind::fifo:
        return "a FIFO";
    case platform::output_kind::socket:
        return "a socket";
    case platform::output_kind::stream:
        return "a stream of another file";
    case platform::output_kind::descriptor:
        return "an open descriptor's name: the file a redirect writes to would be replaced, "
               "not written to";
    case platform::output_kind::link:
        return "a symbolic link";
    case platform::output_kind::other:
        return "not a regular file";
    case platform::output_kind::absent:
    case platform::output_kind::regular:
        break;
    }
    return nullptr;
}

namespace {

const char* content_name(content_kind kind)
{
    switch (kind) {
    case content_kind::hash_table:
        return "a hash table";
    case content_kind::mapfile:
        return "a GNU ddrescue mapfile";
    case content_kind::empty:
    case content_kind::text:
    case content_kind::data:
        break;
    }
    return "data";
}

bool records_have_layout(const std::uint8_t* bytes, std::size_t length)
{
    for (std::size_t at = 0; at + engine::hash_record_size <= length;
         at += engine::hash_record_size) {
        if (!engine::has_hash_record_layout(bytes + at))
            return false;
    }
    return true;
}

// Whether a file is a hash table as quorvel writes one: whole records, and
// every one of them in the layout at its start and at its end (the first
// and the last looked_at_bytes). quorvel-check takes a file as a hash table
// where any of its first records is one, so as to check a damaged table; a
// file to be replaced must show more, for other files hold such a record by
// chance (a GPT disk's protective MBR, the group descriptors of an ext2
// image, an ELF file's header), or begin with a hash table that other data
// follows.
bool written_as_hash_table(const platform::system_file& file, std::string_view first,
                           std::uint64_t size)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(first.data());
    if (size % engine::hash_record_size != 0 || first.size() < engine::hash_record_size ||
        !records_have_layout(bytes, first.size()))
        return false;
    if (size <= first.size())
        return true;
    // The end of the file, whole records since the size is a multiple of theirs.
    const std::uint64_t tail = std::min<std::uint64_t>(size - first.size(), looked_at_bytes);
    std::string last(static_cast<std::size_t>(tail), '\0');
    auto* data = reinterpret_cast<std::uint8_t*>(last.data());
    const std::int64_t got = platform::read_at(file, data, last.size(), size - tail);
    return got == static_cast<std::int64_t>(last.size()) && records_have_layout(data, last.size());
}

bool is_text(const std::uint8_t* bytes, std::size_t length)
{
    return std::none_of(bytes, bytes + length, [](std::uint8_t byte) {
        return (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r' && byte != '\f') ||
               byte == 0x7F;
    });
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

// Whether the file reads as a mapfile: its comments skipped, whatever their
// length, and the lines after them judged.
bool holds_mapfile(const platform::system_file& file, std::string_view first, std::uint64_t size)
{
    std::uint64_t line_start = 0;
    if (!find_first_line(file, std::string(first), size, line_start))
        return false;
    std::string lines(looked_at_bytes, '\0');
    const std::int64_t got = platform::read_at(file, reinterpret_cast<std::uint8_t*>(lines.data()),
                                               lines.size(), line_start);
    if (got <= 0)
        return false;
    lines.resize(static_cast<std::size_t>(got));
    return reads_as_mapfile(lines, line_start + lines.size() >= size);
}

}  // namespace

input_file image_input(const char* image)
{
    return {image, "the image"};
}

bool refuse_standard_input(const char* name, const char* what)
{
    if (name == nullptr || !is_standard_input(name))
        return true;
    report_problem("standard input can't be %s: give its file's name (./- names a file called -)",
                   what);
    return false;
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
                !is_status(words[1], "?*/-FGB+") || (count == 3 && !is_number(words[2])))
                return false;
            status_seen = true;
        } else if (count != 3 || !is_number(words[0]) || !is_number(words[1]) ||
                   !is_status(words[2], "?*/-+")) {
            return false;
        }
    }
    return status_seen;
}

bool look_at_content(const char* name, file_content& content)
{
    platform::system_file file;
    if (platform::open_for_reading(name, file) != platform::open_status::opened)
        return false;
    platform::file_kind kind = platform::file_kind::other;
    std::int64_t size = 0;
    if (!platform::describe_file(file, kind, size))
        return false;
    std::string bytes(looked_at_bytes, '\0');
    auto* data = reinterpret_cast<std::uint8_t*>(bytes.data());
    const std::int64_t got = platform::read_at(file, data, bytes.size(), 0);
    if (got < 0)
        return false;
    bytes.resize(static_cast<std::size_t>(got));
    content.size = static_cast<std::uint64_t>(std::max<std::int64_t>(size, got));
    // A mapfile's comments may hold any byte of a file's name.
    if (bytes.empty()) {
        content.kind = content_kind::empty;
    } else if (written_as_hash_table(file, bytes, content.size)) {
        content.kind = content_kind::hash_table;
    } else if (holds_mapfile(file, bytes, content.size)) {
        content.kind = content_kind::mapfile;
    } else {
        content.kind = is_text(data, bytes.size()) ? content_kind::text : content_kind::data;
    }
    return true;
}

std::string describe_content(const file_content& content)
{
    const std::string size = std::to_string(content.size);
    switch (content.kind) {
    case content_kind::empty:
        return "an empty file";
    case content_kind::hash_table:
        return "a hash table of " + std::to_string(content.size / engine::hash_record_size) +
               (content.size / engine::hash_record_size == 1 ? " record" : " records");
    case content_kind::mapfile:
        return content_name(content.kind);
    case content_kind::text:
        return "text of " + size + " bytes";
    case content_kind::data:
        break;
    }
    return "an image or other data of " + size + " bytes";
}

replace_check look_before_replacing(const output_operand& output, const std::string& target,
                                    file_content& content)
{
    content = file_content{};
    platform::output_kind kind = platform::output_kind::absent;
    if (output.force || output.replaces == content_kind::data ||
        !platform::look_at_name(target, kind) || kind != platform::output_kind::regular)
        return replace_check::allowed;
    if (!look_at_content(target.c_str(), content)) {
        // What can't be read is not ours.
        content = {content_kind::data, 0, platform::last_system_error()};
        return replace_check::unreadable;
    }
    return content.kind == content_kind::empty || content.kind == output.replaces
               ? replace_check::allowed
               : replace_check::holds_other;
}

std::string describe_found(replace_check check, const file_content& content)
{
    if (check == replace_check::unreadable)
        return "became unreadable (" + platform::system_error_text(content.error) + ")";
    return "came to hold " + describe_content(content);
}

bool check_output_operand(const output_operand& output, std::string& target)
{
    const std::string shown = shown_name(output.name);
    if (output.name[0] == '\0') {
        report_bad_usage(program_name(), "%s's name is empty", output.what);
        return false;
    }
    if (is_standard_input(output.name)) {
        report_problem("refusing to write %s to -: it is replaced whole, by rename, which "
                       "standard output can't be; ./- names a file called -",
                       output.what);
        return false;
    }
    platform::output_kind kind = platform::output_kind::absent;
    if (!platform::find_output_target(output.name, target, kind)) {
        // A write through it would fail alike; a rename would replace the
        // link itself, and leave the file it names stale.
        report_problem("refusing to write %s to %s: %s", output.what, shown.c_str(),
                       platform::system_error_text(platform::last_system_error()).c_str());
        return false;
    }
    // Renaming over any of these would replace the thing itself (a device
    // node, the FIFO a reader waits on) with a plain file.
    const char* refusal = output_kind_text(kind);
    // An output written over an input would destroy it: with the files named
    // on the command line, a slip of the order.
    if (refusal == nullptr && kind == platform::output_kind::regular) {
        for (const input_file& input : output.inputs) {
            // Standard input is compared by the file it is: "- < iso.dat".
            if (input.name != nullptr &&
                (is_standard_input(input.name)
                     ? platform::same_file_as_standard_input(target.c_str())
                     : platform::same_file(target.c_str(), input.name))) {
                refusal = input.what;
                break;
            }
        }
    }
    if (refusal != nullptr) {
        report_problem("refusing to write %s to %s: it is %s", output.what, shown.c_str(), refusal);
        return false;
    }
    // A slip (one operand too few, a forgotten '=') must not cost a file
    // that this program did not write.
    file_content content;
    switch (look_before_replacing(output, target, content)) {
    case replace_check::allowed:
        return true;
    case replace_check::unreadable:
        report_problem("refusing to replace %s: it can't be read to tell what it holds: %s; "
                       "-f, --force replaces it",
                       shown.c_str(), platform::system_error_text(content.error).c_str());
        return false;
    case replace_check::holds_other:
        break;
    }
    report_problem("refusing to replace %s: it is not %s but %s; -f, --force replaces it",
                   shown.c_str(), content_name(output.replaces), describe_content(content).c_str());
    return false;
}

}  // namespace cli
