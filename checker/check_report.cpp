#include "check_report.h"

#include "platform.h"
#include "progress.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

bool quiet_output = false;

[[gnu::format(printf, 1, 0)]] void print_line(const char* format, va_list arguments)
{
    std::vprintf(format, arguments);
    std::putchar('\n');
}

}  // namespace

void set_quiet(bool quiet)
{
    quiet_output = quiet;
}

void report_record(std::uint64_t index, const block_entry& entry, const char* format, ...)
{
    if (quiet_output)
        return;
    hide_progress();
    std::printf("Record %" PRIu64 " (offset 0x%08" PRIx32 ", length 0x%04" PRIx16 "): ", index,
                block_offset(entry), block_length(entry));
    va_list arguments;
    va_start(arguments, format);
    print_line(format, arguments);
    va_end(arguments);
}

void report_line(const char* format, ...)
{
    if (quiet_output)
        return;
    hide_progress();
    va_list arguments;
    va_start(arguments, format);
    print_line(format, arguments);
    va_end(arguments);
}

void report_trouble(const char* format, ...)
{
    hide_progress();
    std::fflush(stdout);  // keeps the record lines ahead of it on a shared terminal
    std::fputs("quorvel-check: ", stderr);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
}

bool flush_check_output()
{
    std::string reason;
    if (flush_standard_output(reason))
        return true;
    report_trouble("could not write to standard output: %s", reason.c_str());
    return false;
}
