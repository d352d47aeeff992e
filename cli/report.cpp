/*
 * Writes the program's results to standard output and its problems and notes to standard error,
 * keeping the two in order on a shared terminal and hiding the progress line before new text goes
 * out. File-level variables carry the state between calls: whether a line is open, the last error
 * line, and why a flush first failed. The functions that print results do not check their writes,
 * so a run needs a final flush_standard_output, which turns a failure into one message and a false
 * result.
 */
#include "cli/report.h"

#include "cli/progress.h"
#include "cli/shown_name.h"
#include "platform/console.h"
#include "platform/errors.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace cli {

namespace {

// Holds the caller's pointer, not a copy: the string given to set_program_name must outlive the
// later reports.
const char* program = "quorvel";
bool quiet_output = false;
bool at_line_start = true;
bool output_failed = false;  // reported once, however often it is flushed
// Why a flush before the report (show_standard_output) failed: a later
// flush finds only the error flag.
std::string output_failure;
// The last error line, kept to be shown on standard error if standard output
// turns out to be unwritable (unless it is there already).
char last_error[1024] = "";
bool last_error_on_stderr = false;

// "PROGRAM: " and the text, after what standard output holds, so that the
// two keep their order on a shared terminal.
std::string last_problem_text;

[[gnu::format(printf, 1, 0)]] void report_on_stderr(const char* format, va_list arguments,
                                                    std::string& text)
{
    hide_progress();
    show_standard_output();
    // The measuring call uses up its argument list, so it gets a copy and the original stays fresh
    // for the second call.
    va_list measured;
    va_copy(measured, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measured);
    va_end(measured);
    // One more than the length, for the terminator that pop_back then removes. A failed
    // measurement (negative) counts as 0 and leaves text empty.
    text.assign(static_cast<std::size_t>(std::max(length, 0)) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.pop_back();
    std::fprintf(stderr, "%s: %s\n", program, text.c_str());
}

}  // namespace

void set_program_name(const char* name)
{
    program = name;
}

const char* program_name()
{
    return program;
}

void set_quiet(bool quiet)
{
    quiet_output = quiet;
}

void print_text(const char* text)
{
    // Returning on empty text also keeps strlen(text) - 1 below from wrapping around.
    if (quiet_output || text[0] == '\0')
        return;
    hide_progress();
    std::fputs(text, stdout);
    at_line_start = text[std::strlen(text) - 1] == '\n';
}

void print_line(const char* format, ...)
{
    if (quiet_output)
        return;
    hide_progress();
    if (!at_line_start)
        std::fputc('\n', stdout);
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::fputc('\n', stdout);
    at_line_start = true;
}

void print_error_line(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // Text beyond 1023 characters is cut here, on both streams.
    std::vsnprintf(last_error, sizeof last_error, format, arguments);
    va_end(arguments);
    hide_progress();
    if (output_failed) {
        std::fprintf(stderr, "ERROR: %s\n", last_error);
        return;
    }
    print_line("ERROR: %s", last_error);
    // In quiet mode print_line wrote nothing, so standard error is the only place for the line. If
    // both streams end in one file, a second copy would only repeat it.
    last_error_on_stderr = quiet_output || !platform::standard_streams_share_a_file();
    // Two files: no order between them to keep.
    if (last_error_on_stderr)
        std::fprintf(stderr, "ERROR: %s\n", last_error);
}

std::string describe_record(std::uint64_t index, const engine::block_entry& entry)
{
    // At most 55 characters are needed: 20 digits of index, 8 and 4 hex digits, and 23 fixed ones.
    char text[80];
    std::snprintf(text, sizeof text, "%" PRIu64 " (offset 0x%08" PRIx32 ", length 0x%04" PRIx16 ")",
                  index, engine::block_offset(entry), engine::block_length(entry));
    return text;
}

std::string describe_table_failure(const engine::record_read& failure, const char* name,
                                   const char* run, bool sentence_start)
{
    if (failure.status == engine::record_read_status::failed) {
        return std::string(sentence_start ? "Could" : "could") + " not read record " +
               std::to_string(failure.record) + " of " + shown_name(name) + ": " +
               platform::system_error_text(failure.error_number);
    }
    return shown_name(name) + " ended before record " + std::to_string(failure.record) +
           "; was it changed during the " + run + "?";
}

void report_problem(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    report_on_stderr(format, arguments, last_problem_text);
    va_end(arguments);
}

const std::string& last_problem()
{
    return last_problem_text;
}

void report_note(const char* format, ...)
{
    if (quiet_output)
        return;
    std::string note;
    va_list arguments;
    va_start(arguments, format);
    report_on_stderr(format, arguments, note);
    va_end(arguments);
}

void show_standard_output()
{
    std::string reason;
    // Keeps only the first reason and reports nothing; flush_standard_output does that.
    if (!output_failed && output_failure.empty() && !platform::flush_stdout(reason))
        output_failure = reason;
}

bool flush_standard_output()
{
    if (output_failed)
        return false;
    std::string reason;
    // A flush that works now does not make up for an earlier one that failed: output may be lost
    // already, so the result is still false.
    if (platform::flush_stdout(reason) && output_failure.empty()) {
        last_error[0] = '\0';  // shown
        return true;
    }
    if (!output_failure.empty())
        reason = output_failure;
    output_failed = true;
    std::fprintf(stderr, "%s: could not write to standard output: %s\n", program, reason.c_str());
    if (last_error[0] != '\0' && !last_error_on_stderr)
        std::fprintf(stderr, "ERROR: %s\n", last_error);
    return false;
}

}  // namespace cli
