// Everything quorvel prints goes through here: the run's lines to standard
// output, what they can't say to standard error.
#pragma once

#include <cstdint>

void print_banner();
void print_table_size(std::int64_t table_size, std::int64_t record_count);
void print_open_iso();  // no line end, by design: nothing follows it on success

// Prints "ERROR: " and the formatted text as a line of its own, starting a new
// line first when the cursor is not at the start of one.
[[gnu::format(printf, 1, 2)]] void report_error(const char* format, ...);

// "quorvel: NAME: reason" on standard error: the system's reason for a
// failure whose line on standard output is fixed and gives none.
void report_reason(const char* name, const char* reason);

// "quorvel: " and the text on standard error: an operand refused before the
// run starts.
[[gnu::format(printf, 1, 2)]] void report_refusal(const char* format, ...);

// The line of a run stopped by Ctrl-C, SIGTERM or SIGHUP.
void report_interrupt(const char* output_name);

// Flushes standard output. A console that can't be written to is a failure of
// the run; it is reported on standard error, the one channel left, followed
// by the error line that could not be shown there.
bool flush_console();
