#include "build_output.h"
#include "platform/errors.h"

#include "build_report.h"
#include "cli/output_operand.h"
#include "cli/report.h"
#include "cli/shown_name.h"

#include <algorithm>
#include <cstring>

namespace builder {

namespace {

// The error line of a failed step, in the words quorvel has always used.
void report_failure(const engine::replacement_failure& failure, const char* final_name)
{
    const std::string shown = cli::shown_name(final_name);
    const char* name = shown.c_str();
    const std::string reason = platform::system_error_text(failure.error);
    switch (failure.step) {
    case engine::replacement_step::none:
        return;
    case engine::replacement_step::open_target:
        cli::print_error_line("Could not open %s for writing: %s", name, reason.c_str());
        return;
    case engine::replacement_step::create_temporary:
        cli::print_error_line("Could not create a temporary file beside %s: %s", name,
                              reason.c_str());
        return;
    case engine::replacement_step::set_permissions:
        cli::print_error_line("Could not set the permissions of the temporary file for %s: %s",
                              name, reason.c_str());
        return;
    case engine::replacement_step::write:
        if (platform::is_interruption(failure.error)) {
            report_interrupt(final_name);
        } else {
            cli::print_error_line("Could not write %s: %s", name, reason.c_str());
        }
        return;
    case engine::replacement_step::sync:
        cli::print_error_line("Could not save %s to disk: %s", name, reason.c_str());
        return;
    case engine::replacement_step::close:
        cli::print_error_line("Could not close %s: %s", name, reason.c_str());
        return;
    case engine::replacement_step::target_changed:
        cli::print_error_line("%s became %s during the run and was not replaced; the hash "
                              "table is left in %s",
                              name, cli::output_kind_text(failure.found),
                              cli::shown_name(failure.kept_as).c_str());
        return;
    case engine::replacement_step::rename:
        cli::print_error_line("Could not replace %s: %s", name, reason.c_str());
        return;
    }
}

bool reported(const engine::replacement_failure& failure, output_file& output)
{
    report_failure(failure, output.final_name.c_str());
    output.target_changed = failure.step == engine::replacement_step::target_changed;
    return !engine::replacement_failed(failure);
}

bool flush_buffer(output_file& output)
{
    if (!reported(
            engine::write_replacement(output.replacement, output.buffer.get(), output.buffered),
            output))
        return false;
    output.buffered = 0;
    return true;
}

}  // namespace

bool create_output_file(const char* final_name, const std::string& target, output_file& output)
{
    output.final_name = final_name;
    output.buffer = engine::allocate_bytes(output_buffer_records * engine::hash_record_size);
    if (!output.buffer) {
        cli::print_error_line("Not enough memory for the buffer of %s",
                              cli::shown_name(final_name).c_str());
        return false;
    }
    return reported(engine::start_replacement(target, output.replacement), output);
}

bool append_hash_record(output_file& output, const engine::hash_record& record)
{
    if (output_buffer_records * engine::hash_record_size - output.buffered < record.size() &&
        !flush_buffer(output))
        return false;
    // memcpy, which the compiler lays out inline for 32 bytes: std::copy
    // called memmove for each record.
    std::memcpy(output.buffer.get() + output.buffered, record.data(), record.size());
    output.buffered += record.size();
    return true;
}

bool finish_output_file(output_file& output)
{
    return flush_buffer(output) && reported(engine::finish_replacement(output.replacement), output);
}

bool replace_with_output_file(output_file& output, cli::content_kind replaces)
{
    cli::output_operand operand{output.final_name.c_str(), "the hash table", {}, replaces};
    cli::file_content found;
    const cli::replace_check check =
        cli::look_before_replacing(operand, output.replacement.target, found);
    if (check != cli::replace_check::allowed) {
        const std::string kept = engine::keep_replacement(output.replacement);
        cli::print_error_line("%s %s during the run and was not replaced; the hash table is left "
                              "in %s",
                              cli::shown_name(output.final_name).c_str(),
                              cli::describe_found(check, found).c_str(),
                              cli::shown_name(kept).c_str());
        output.target_changed = true;
        return false;
    }
    return reported(engine::commit_replacement(output.replacement), output);
}

}  // namespace builder
