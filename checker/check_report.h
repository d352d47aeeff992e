// Everything quorvel-check prints: one line per failing record and a summary
// on standard output (none of it with --quiet), and on standard error what
// kept the check from being done.
#pragma once

#include "records.h"

#include <cstdint>

void set_quiet(bool quiet);

// Record N (offset 0x..., length 0x...): and the formatted reason.
[[gnu::format(printf, 3, 4)]] void report_record(std::uint64_t index, const block_entry& entry,
                                                 const char* format, ...);
[[gnu::format(printf, 1, 2)]] void report_line(const char* format, ...);

// "quorvel-check: " and the text, on standard error.
[[gnu::format(printf, 1, 2)]] void report_trouble(const char* format, ...);

// Flushes standard output; reports and gives false when it can't be written.
bool flush_check_output();
