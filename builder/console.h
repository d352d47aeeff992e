// Everything quorvel prints goes through here, to standard output.
#pragma once

#include <cstdint>

void print_banner();
void print_table_size(std::int64_t table_size, std::int64_t record_count);
void print_open_iso();  // no line end, by design: nothing follows it on success

// Prints "ERROR: " and the formatted text as a line of its own, starting a new
// line first when the cursor is not at the start of one.
[[gnu::format(printf, 1, 2)]] void report_error(const char* format, ...);

// The line of a run stopped by Ctrl-C, SIGTERM or SIGHUP.
void report_interrupt(const char* output_name);

// Flushes standard output. A console that can't be written to is a failure of
// the run; it is reported on standard error, the one channel left, followed
// by the error line that could not be shown there.
bool flush_console();
