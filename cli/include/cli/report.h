// Everything both programs print goes through here: their lines to standard
// output, and to standard error what standard output can't say (a usage
// error, why a run could not be done, a system's reason). Only the main
// thread prints.
#pragma once

#include "engine/record_file.h"
#include "engine/records.h"

#include <cstdint>
#include <string>

namespace cli {

// The program's name, which begins each line on standard error.
void set_program_name(const char* name);
const char* program_name();

// Quiet drops the lines for standard output and notes: the exit status says
// it all, and print_error_line writes to standard error alone.
void set_quiet(bool quiet);

// Text as it stands, on standard output; the line stays open where it has
// no line end ("Open ISO").
void print_text(const char* text);
// A line of its own on standard output, starting a new one first where the
// cursor is not at the start of one.
[[gnu::format(printf, 1, 2)]] void print_line(const char* format, ...);
// "ERROR: " and the text, as a line of its own; also on standard error
// where that is another file than standard output (a script's "> log"
// hides no error), and on standard error alone when quiet. Kept, to be
// shown on standard error should standard output turn out to be
// unwritable.
[[gnu::format(printf, 1, 2)]] void print_error_line(const char* format, ...);

// "N (offset 0x..., length 0x...)": how every line names a record, after
// the word "record".
std::string describe_record(std::uint64_t index, const engine::block_entry& entry);

// Why a file of records could not be read to its end: "could not read record
// N of NAME: REASON", or "NAME ended before record N; was it changed during
// the RUN?" (run: "run", "check"), its first letter a capital where it
// starts a sentence.
std::string describe_table_failure(const engine::record_read& failure, const char* name,
                                   const char* run, bool sentence_start);

// "PROGRAM: " and the text on standard error, after what standard output
// holds, so that the two keep their order on a shared terminal.
[[gnu::format(printf, 1, 2)]] void report_problem(const char* format, ...);

// The text of the last report_problem (without "PROGRAM: "), for an answer
// that must carry it (JSON); empty before any.
const std::string& last_problem();

// "PROGRAM: " and the text on standard error, unless quiet: what a run that
// succeeded should still say.
[[gnu::format(printf, 1, 2)]] void report_note(const char* format, ...);

// Flushes standard output. One that can't be written fails the run: that is
// reported once on standard error, followed by the error line that could
// not be shown.
bool flush_standard_output();

// Flushes standard output before a wait or a line on standard error, so
// that what it holds shows first; a failure is reported, with its reason,
// by the next flush_standard_output.
void show_standard_output();

}  // namespace cli
