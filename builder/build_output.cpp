#include "build_output.h"

#include "build_report.h"
#include "cli/output_operand.h"
#include "cli/report.h"
#include "cli/shown_name.h"

#include <cstring>

namespace builder {

namespace {

// The error line of a failed step, in the words quorvel has always used;
// an interrupt's is the run's own.
bool reported(const engine::replacement_failure& failure, output_file& output)
{
    if (failure.step == engine::replacement_step::interrupted) {
        report_interrupt(output.final_name.c_str());
    } else if (engine::replacement_failed(failure)) {
        const cli::replaced_output named{output.final_name.c_str(), "the hash table", "run", true};
        cli::print_error_line("%s", cli::describe_replacement_failure(failure, named).c_str());
    }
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
    // The buffer holds 2048 records, 65536 bytes at 32 bytes each. Record 2049 finds 0 bytes left,
    // so the full buffer is written out, buffered goes back to 0 and the record lands at the
    // front. buffered never exceeds the capacity, so the subtraction can't wrap.
    if (output_buffer_records * engine::hash_record_size - output.buffered < record.size() &&
        !flush_buffer(output))
        return false;
    // memcpy, which the compiler lays out inline for 32 bytes: std::copy
    // called memmove for each record.
    std::memcpy(output.buffer.get() + output.buffered, record.data(), record.size());
    output.buffered += record.size();
    return true;
}

bool commit_output_file(output_file& output, cli::content_kind replaces)
{
    engine::commit_rules rules;
    rules.check_content = cli::content_check(replaces);
    return flush_buffer(output) &&
           reported(engine::commit_replacement(output.replacement, rules), output);
}

}  // namespace builder
