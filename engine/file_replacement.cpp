#include "engine/file_replacement.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/interrupts.h"
#include "platform/random.h"

#include <utility>

namespace engine {

namespace {

constexpr std::uint64_t write_back_step = std::uint64_t{4} << 20;

// A step that an interrupt cut short failed by the interrupt, whichever
// it was.
replacement_failure failure_of(replacement_step step)
{
    replacement_failure failure;
    failure.error = platform::last_system_error();
    failure.step = platform::is_interruption(failure.error) ? replacement_step::interrupted : step;
    return failure;
}

// Creates TARGET.XXXXXX with an unguessable suffix, exclusively, so that no
// other file is ever written through that name.
bool create_temporary(const std::string& target, std::string& name, platform::system_file& file)
{
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint8_t random[6];
        if (!platform::fill_system_random(random, sizeof random))
            return false;
        std::string suffix = ".";
        // sizeof counts the closing null, hence the 1 taken off: 62 letters, so a byte of 200
        // gives index 14, "O".
        for (const std::uint8_t byte : random)
            suffix += letters[byte % (sizeof letters - 1)];
        name = temporary_name_for(target, suffix);
        const platform::create_status created = platform::create_new_file(name, file);
        // Only a name already in use is worth another attempt; any other failure ends the search.
        if (created != platform::create_status::exists)
            return created == platform::create_status::created;
    }
    return false;  // the last error says that the file exists
}

}  // namespace

// Cuts the file name, never the folder part, to make room for the suffix. With a longest name of
// 255 bytes, a name of 252 and a suffix of 7, 248 bytes are kept.
std::string temporary_name_for(const std::string& target, const std::string& suffix)
{
    const std::size_t start = platform::file_name_start(target);
    const std::size_t longest = platform::longest_file_name(target);
    std::size_t kept = target.size() - start;
    if (kept + suffix.size() > longest) {
        kept = longest > suffix.size() ? longest - suffix.size() : 0;
        // Never in the middle of a UTF-8 character.
        while (kept > 0 && (static_cast<unsigned char>(target[start + kept]) & 0xC0) == 0x80)
            --kept;
    }
    return target.substr(0, start + kept) + suffix;
}

file_replacement::~file_replacement()
{
    abandon_replacement(*this);
}

void abandon_replacement(file_replacement& replacement)
{
    // Closed first: some systems remove no file that is still open.
    if (replacement.file.is_open())
        (void)platform::close_file(replacement.file);
    if (!replacement.temporary_name.empty())
        platform::remove_file(std::exchange(replacement.temporary_name, std::string()));
}

replacement_failure start_replacement(const std::string& target, file_replacement& replacement)
{
    replacement.target = target;
    replacement.written = 0;
    replacement.written_back = 0;
    platform::replaced_file old;
    if (!platform::inspect_replaced_file(target.c_str(), old))
        return failure_of(replacement_step::open_target);
    std::string name;
    if (!create_temporary(target, name, replacement.file))
        return failure_of(replacement_step::create_temporary);
    // Set before the permissions are tried, so that the destructor removes the file if they fail.
    replacement.temporary_name = name;
    if (old.exists && !platform::take_over_permissions(replacement.file, old))
        return failure_of(replacement_step::set_permissions);
    return {};
}

replacement_failure write_replacement(file_replacement& replacement, const std::uint8_t* data,
                                      std::size_t length)
{
    if (!platform::write_fully(replacement.file, data, length))
        return failure_of(replacement_step::write);
    replacement.written += length;
    // Starts writing to disk in steps of at least 4 MiB, which leaves less for the final sync. Two
    // writes of 3 MiB start nothing after the first and all 6 MiB after the second.
    if (replacement.written - replacement.written_back >= write_back_step) {
        platform::start_write_back(replacement.file, replacement.written_back,
                                   replacement.written - replacement.written_back);
        replacement.written_back = replacement.written;
    }
    return {};
}

namespace {

// Comes before the commit, so that the target's name is not given to content that has yet to reach
// the disk.
replacement_failure finish_replacement(file_replacement& replacement)
{
    if (!platform::sync_file(replacement.file))
        return failure_of(replacement_step::sync);
    if (!platform::close_file(replacement.file))
        return failure_of(replacement_step::close);
    return {};
}

// What keeps the finished file from being renamed over the target: an
// interrupt, something else than a regular file there, or a file that the
// caller's check refuses.
replacement_failure look_again(const file_replacement& replacement, const commit_rules& rules)
{
    if (rules.interrupt_keeps_target && platform::interrupt_requested()) {
        replacement_failure interrupted;
        interrupted.step = replacement_step::interrupted;
        return interrupted;
    }
    platform::output_kind kind = platform::output_kind::absent;
    if (!platform::look_at_name(replacement.target, kind))
        return failure_of(replacement_step::rename);
    replacement_failure changed;
    changed.found = kind;
    if (kind == platform::output_kind::regular && rules.check_content)
        changed.found_content = rules.check_content(replacement.target);
    if ((kind != platform::output_kind::absent && kind != platform::output_kind::regular) ||
        !changed.found_content.empty())
        changed.step = replacement_step::target_changed;
    return changed;
}

}  // namespace

replacement_failure commit_replacement(file_replacement& replacement, const commit_rules& rules)
{
    replacement_failure failure = finish_replacement(replacement);
    if (!replacement_failed(failure))
        failure = look_again(replacement, rules);
    if (failure.step == replacement_step::target_changed) {
        // Kept: the run's work, out of the way.
        failure.kept_as = std::exchange(replacement.temporary_name, std::string());
        return failure;
    }
    if (!replacement_failed(failure) &&
        !platform::replace_file(replacement.temporary_name, replacement.target))
        failure = failure_of(replacement_step::rename);
    if (replacement_failed(failure)) {
        abandon_replacement(replacement);
        return failure;
    }
    replacement.temporary_name.clear();
    return {};
}

}  // namespace engine
