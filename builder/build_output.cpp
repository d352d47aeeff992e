#include "build_output.h"

#include "build_report.h"
#include "report.h"

#include <algorithm>

namespace builder {

namespace {

constexpr std::uint64_t write_back_step = std::uint64_t{4} << 20;

void report_system_error(const char* what, const char* name, int error)
{
    cli::print_error_line("%s %s: %s", what, name, system_error_text(error).c_str());
}

bool flush_buffer(output_file& output)
{
    if (!write_fully(output.file, output.buffer.get(), output.buffered)) {
        const int error = last_system_error();
        if (is_interruption(error)) {
            report_interrupt(output.final_name.c_str());
        } else {
            report_system_error("Could not write", output.final_name.c_str(), error);
        }
        return false;
    }
    output.written += output.buffered;
    output.buffered = 0;
    // Starts writing a large table to disk while the run goes on, so that the
    // final sync has little left to wait for.
    if (output.written - output.written_back >= write_back_step) {
        start_write_back(output.file, output.written_back, output.written - output.written_back);
        output.written_back = output.written;
    }
    return true;
}

// Creates TARGET.XXXXXX with an unguessable suffix, exclusively, so that no
// other file is ever written through that name.
bool create_temporary(const std::string& target, std::string& name, system_file& file)
{
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint8_t random[6];
        if (!fill_system_random(random, sizeof random))
            return false;
        std::string suffix = ".";
        for (const std::uint8_t byte : random)
            suffix += letters[byte % (sizeof letters - 1)];
        name = temporary_name_for(target, suffix);
        const create_outcome created = create_new_file(name, file);
        if (created != create_outcome::exists)
            return created == create_outcome::created;
    }
    return false;  // the last error says that the file exists
}

}  // namespace

std::string temporary_name_for(const std::string& target, const std::string& suffix)
{
    const std::size_t start = file_name_start(target);
    const std::size_t longest = longest_file_name(target);
    std::size_t kept = target.size() - start;
    if (kept + suffix.size() > longest) {
        kept = longest > suffix.size() ? longest - suffix.size() : 0;
        // Never in the middle of a UTF-8 character.
        while (kept > 0 && (static_cast<unsigned char>(target[start + kept]) & 0xC0) == 0x80)
            --kept;
    }
    return target.substr(0, start + kept) + suffix;
}

output_file::~output_file()
{
    // Closed first: some systems remove no file that is still open.
    if (!temporary_name.empty()) {
        if (file.is_open())
            (void)close_file(file);
        remove_file(temporary_name);
    }
}

bool create_output_file(const char* final_name, const std::string& target, output_file& output)
{
    output.final_name = final_name;
    output.target_name = target;
    replaced_file old;
    // A plain truncating open would be refused here; so is the replacement.
    if (!inspect_replaced_file(target.c_str(), old)) {
        cli::print_error_line("Could not open %s for writing: %s", final_name,
                              system_error_text(last_system_error()).c_str());
        return false;
    }
    output.buffer = allocate_bytes(output_buffer_records * hash_record_size);
    if (!output.buffer) {
        cli::print_error_line("Not enough memory for the buffer of %s", final_name);
        return false;
    }
    std::string name;
    if (!create_temporary(target, name, output.file)) {
        cli::print_error_line("Could not create a temporary file beside %s: %s", final_name,
                              system_error_text(last_system_error()).c_str());
        return false;
    }
    output.temporary_name = name;
    if (old.exists && !take_over_permissions(output.file, old)) {
        cli::print_error_line("Could not set the permissions of the temporary file for %s: %s",
                              final_name, system_error_text(last_system_error()).c_str());
        return false;
    }
    return true;
}

bool append_hash_record(output_file& output, const hash_record& record)
{
    if (output_buffer_records * hash_record_size - output.buffered < record.size() &&
        !flush_buffer(output))
        return false;
    std::copy(record.begin(), record.end(), output.buffer.get() + output.buffered);
    output.buffered += record.size();
    return true;
}

bool finish_output_file(output_file& output)
{
    const char* name = output.final_name.c_str();
    if (!flush_buffer(output))
        return false;
    if (!sync_file(output.file)) {
        cli::print_error_line("Could not save %s to disk: %s", name,
                              system_error_text(last_system_error()).c_str());
        return false;
    }
    if (!close_file(output.file)) {
        report_system_error("Could not close", name, last_system_error());
        return false;
    }
    return true;
}

bool replace_with_output_file(output_file& output)
{
    const char* name = output.final_name.c_str();
    if (!replace_file(output.temporary_name, output.target_name)) {
        report_system_error("Could not replace", name, last_system_error());
        return false;
    }
    output.temporary_name.clear();
    return true;
}

}  // namespace builder
