#include "console.h"

#include "platform.h"
#include "progress.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

bool at_line_start = true;
bool console_failed = false;  // reported once, however often it is flushed
// The last error line, kept to be shown on standard error if standard output
// turns out to be unwritable.
char last_error[1024] = "";

}  // namespace

void print_banner()
{
    std::fputs("****************************************\n"
               "quorvel - va1devavov hash table creator.\n"
               "****************************************\n\n",
               stdout);
    at_line_start = true;
}

void print_table_size(std::int64_t table_size, std::int64_t record_count)
{
    // Only the low 32 bits are shown, always as eight hex digits.
    std::printf("Table Size: 0x%08x\n", static_cast<unsigned>(table_size & 0xFFFFFFFF));
    std::printf("Block count: 0x%08x\n", static_cast<unsigned>(record_count & 0xFFFFFFFF));
    at_line_start = true;
}

void print_open_iso()
{
    std::fputs("Open ISO", stdout);
    at_line_start = false;
}

void report_error(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(last_error, sizeof last_error, format, arguments);
    va_end(arguments);
    hide_progress();
    if (console_failed) {
        std::fprintf(stderr, "ERROR: %s\n", last_error);
        return;
    }
    if (!at_line_start)
        std::fputc('\n', stdout);
    std::fprintf(stdout, "ERROR: %s\n", last_error);
    at_line_start = true;
}

void report_reason(const char* name, const char* reason)
{
    hide_progress();
    // Keeps the error line ahead of it on a shared terminal.
    if (!console_failed)
        std::fflush(stdout);
    std::fprintf(stderr, "quorvel: %s: %s\n", name, reason);
}

void report_refusal(const char* format, ...)
{
    std::fputs("quorvel: ", stderr);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
}

void report_interrupt(const char* output_name)
{
    report_error("Interrupted; %s was left as it was", output_name);
}

bool flush_console()
{
    if (console_failed)
        return false;
    std::string reason;
    if (flush_standard_output(reason)) {
        last_error[0] = '\0';  // shown
        return true;
    }
    console_failed = true;
    std::fprintf(stderr, "quorvel: could not write to standard output: %s\n", reason.c_str());
    if (last_error[0] != '\0')
        std::fprintf(stderr, "ERROR: %s\n", last_error);
    return false;
}
