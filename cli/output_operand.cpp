#include "cli/output_operand.h"

#include "cli/image_operand.h"
#include "cli/mapfile.h"
#include "cli/options.h"
#include "cli/report.h"
#include "cli/shown_name.h"
#include "engine/records.h"
#include "platform/errors.h"
#include "platform/files.h"

#include <algorithm>
#include <string>

namespace cli {

namespace {

// The bytes looked at at each end of a file: the records of what may be a
// hash table; the first of them, for the mapfile's lines (cli/mapfile.h).
constexpr std::size_t looked_at_bytes = std::size_t{64} << 10;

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

enum class replace_check {
    allowed,      // nothing there, no file, an empty one, or what output replaces
    holds_other,  // content says what
    unreadable,   // content holds data of 0 bytes, and the system's error
};

// Whether the regular file at target may be replaced by a file that must
// hold replaces (or be empty).
replace_check judge_content(content_kind replaces, const std::string& target, file_content& content)
{
    content = file_content{};
    if (!look_at_content(target.c_str(), content)) {
        // What can't be read is not ours.
        content = {content_kind::data, 0, platform::last_system_error()};
        return replace_check::unreadable;
    }
    return content.kind == content_kind::empty || content.kind == replaces
               ? replace_check::allowed
               : replace_check::holds_other;
}

// Whether the file at target may be replaced by output, by what it holds,
// before the run. What is no regular file is the rename's to look at.
replace_check look_before_replacing(const output_operand& output, const std::string& target,
                                    file_content& content)
{
    content = file_content{};
    platform::output_kind kind = platform::output_kind::absent;
    if (output.force || output.replaces == content_kind::data ||
        !platform::look_at_name(target, kind) || kind != platform::output_kind::regular)
        return replace_check::allowed;
    return judge_content(output.replaces, target, content);
}

// The words of the step that failed, after "could not" ("save NAME to
// disk"); quorvel-check's are all "write NAME".
std::string failed_step(const engine::replacement_failure& failure, const replaced_output& output)
{
    const std::string name = shown_name(output.name);
    switch (output.names_step ? failure.step : engine::replacement_step::write) {
    case engine::replacement_step::open_target:
        return "open " + name + " for writing";
    case engine::replacement_step::create_temporary:
        return "create a temporary file beside " + name;
    case engine::replacement_step::set_permissions:
        return "set the permissions of the temporary file for " + name;
    case engine::replacement_step::sync:
        return "save " + name + " to disk";
    case engine::replacement_step::close:
        return "close " + name;
    case engine::replacement_step::rename:
        return "replace " + name;
    case engine::replacement_step::none:
    case engine::replacement_step::write:
    case engine::replacement_step::target_changed:
    case engine::replacement_step::interrupted:
        break;
    }
    return "write " + name;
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

std::function<std::string(const std::string& target)> content_check(content_kind replaces)
{
    if (replaces == content_kind::data)
        return {};
    return [replaces](const std::string& target) {
        file_content found;
        switch (judge_content(replaces, target, found)) {
        case replace_check::allowed:
            break;
        case replace_check::unreadable:
            return "became unreadable (" + platform::system_error_text(found.error) + ")";
        case replace_check::holds_other:
            return "came to hold " + describe_content(found);
        }
        return std::string();
    };
}

std::string describe_replacement_failure(const engine::replacement_failure& failure,
                                         const replaced_output& output)
{
    if (failure.step == engine::replacement_step::none ||
        failure.step == engine::replacement_step::interrupted)
        return {};
    if (failure.step == engine::replacement_step::target_changed) {
        const std::string change = failure.found_content.empty()
                                       ? std::string("became ") + output_kind_text(failure.found)
                                       : failure.found_content;
        return shown_name(output.name) + " " + change + " during the " + output.run +
               " and was not replaced; " + output.what + " is left in " +
               shown_name(failure.kept_as);
    }
    return std::string(output.names_step ? "Could" : "could") + " not " +
           failed_step(failure, output) + ": " + platform::system_error_text(failure.error);
}

}  // namespace cli
