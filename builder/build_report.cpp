#include "build_report.h"

#include "cli/report.h"
#include "cli/shown_name.h"

namespace builder {

void print_banner()
{
    cli::print_text("****************************************\n"
                    "quorvel - va1devavov hash table creator.\n"
                    "****************************************\n\n");
}

void print_table_size(std::int64_t table_size, std::int64_t record_count)
{
    // Only the low 32 bits are shown, always as eight hex digits.
    cli::print_line("Table Size: 0x%08x", static_cast<unsigned>(table_size & 0xFFFFFFFF));
    // A count of 26 prints as 0x0000001a, and 0x100000001 as 0x00000001, since the mask drops the
    // higher bits.
    cli::print_line("Block count: 0x%08x", static_cast<unsigned>(record_count & 0xFFFFFFFF));
}

void print_open_iso()
{
    cli::print_text("Open ISO");
}

void report_interrupt(const char* output_name)
{
    cli::print_error_line("Interrupted; %s was left as it was",
                          cli::shown_name(output_name).c_str());
}

void report_reason(const char* name, const char* reason)
{
    cli::report_problem("%s: %s", cli::shown_name(name).c_str(), reason);
}

}  // namespace builder
