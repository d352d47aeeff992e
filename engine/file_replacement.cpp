#include "engine/file_replacement.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/random.h"

#include <utility>

namespace engine {

namespace {

constexpr std::uint64_t write_back_step = std::uint64_t{4} << 20;

replacement_failure failure_of(replacement_step step)
{
    replacement_failure failure;
    failure.step = step;
    failure.error = platform::last_system_error();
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
        for (const std::uint8_t byte : random)
            suffix += letters[byte % (sizeof letters - 1)];
        name = temporary_name_for(target, suffix);
        const platform::create_status created = platform::create_new_file(name, file);
        if (created != platform::create_status::exists)
            return created == platform::create_status::created;
    }
    return false;  // the last error says that the file exists
}

}  // namespace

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
    if (replacement.written - replacement.written_back >= write_back_step) {
        platform::start_write_back(replacement.file, replacement.written_back,
                                   replacement.written - replacement.written_back);
        replacement.written_back = replacement.written;
    }
    return {};
}

replacement_failure finish_replacement(file_replacement& replacement)
{
    if (!platform::sync_file(replacement.file))
        return failure_of(replacement_step::sync);
    if (!platform::close_file(replacement.file))
        return failure_of(replacement_step::close);
    return {};
}

std::string keep_replacement(file_replacement& replacement)
{
    return std::exchange(replacement.temporary_name, std::string());
}

replacement_failure commit_replacement(file_replacement& replacement)
{
    platform::output_kind kind = platform::output_kind::absent;
    if (!platform::look_at_name(replacement.target, kind))
        return failure_of(replacement_step::rename);
    if (kind != platform::output_kind::absent && kind != platform::output_kind::regular) {
        replacement_failure changed;
        changed.step = replacement_step::target_changed;
        changed.found = kind;
        changed.kept_as = replacement.temporary_name;
        replacement.temporary_name.clear();  // kept: the run's work, out of the way
        return changed;
    }
    if (!platform::replace_file(replacement.temporary_name, replacement.target))
        return failure_of(replacement_step::rename);
    replacement.temporary_name.clear();
    return {};
}

}  // namespace engine
