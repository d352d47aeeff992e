// quorvel's own lines on standard output, through the shared reporter:
// the banner, the table's size, "Open ISO" and the error lines of a run.
#pragma once

#include <cstdint>

namespace builder {

void print_banner();
void print_table_size(std::int64_t table_size, std::int64_t record_count);
void print_open_iso();  // no line end, by design: nothing follows it on success

// The line of a run stopped by Ctrl-C, SIGTERM or SIGHUP.
void report_interrupt(const char* output_name);

// "quorvel: NAME: reason" on standard error: the system's reason for a
// failure whose line on standard output is fixed and gives none.
void report_reason(const char* name, const char* reason);

}  // namespace builder
