#include "check_report.h"

#include "check_dat.h"
#include "check_json.h"
#include "cli/digest_lines.h"
#include "cli/image_operand.h"
#include "cli/report.h"
#include "cli/shown_name.h"
#include "platform/errors.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace checker {

namespace {

// Without --all, at most this many lines list failing records; the rest are
// counted.
constexpr std::uint64_t listed_lines_limit = 20;

[[gnu::format(printf, 1, 2)]] std::string formatted(const char* format, ...)
{
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

// " (N bytes)" where the image's size is known.
std::string image_size_text(const failure_list& list)
{
    return list.image_size < 0 ? std::string() : " (" + std::to_string(list.image_size) + " bytes)";
}

// "300 bytes", "1.5 KiB", "1.0 GiB".
std::string size_text(std::uint64_t bytes)
{
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // What would show as 1024.0 of a unit is 1.0 of the next.
    while (value >= 1023.95 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    return formatted("%.1f %s", value, units[unit]);
}

// The line of a run of failures: "Record N (...): reason" for one record,
// "Records N to M: reason" for more.
std::string run_line(const failure_list& list, const failure_run& failures)
{
    const std::string size = image_size_text(list);  // as it is now
    if (failures.first == failures.last) {
        const std::string record = "Record " + cli::describe_record(failures.first, failures.entry);
        switch (failures.problem) {
        case record_problem::not_a_hash_record:
            return record + ": not a hash record";
        case record_problem::entry_differs:
            return record + formatted(": entry differs from %s (offset 0x%08" PRIx32
                                      ", length 0x%04" PRIx16 ")",
                                      cli::shown_name(list.block_table).c_str(),
                                      engine::block_offset(failures.expected),
                                      engine::block_length(failures.expected));
        case record_problem::past_end:
            return record + ": reaches past the end of " + cli::shown_image_name(list.image) + size;
        case record_problem::unreadable:
            return record + ": unreadable: " + platform::system_error_text(failures.error);
        case record_problem::digest_differs:
            return record + ": digest differs";
        case record_problem::none:
        case record_problem::partial_record:  // a line of its own, after the others
            return {};
        }
    }
    std::string reason;
    switch (failures.problem) {
    case record_problem::not_a_hash_record:
        reason = "not hash records";
        break;
    case record_problem::entry_differs:
        reason = "entries differ from " + cli::shown_name(list.block_table);
        break;
    case record_problem::past_end:
        reason = "reach past the end of " + cli::shown_image_name(list.image) + size;
        break;
    case record_problem::unreadable:
        reason = "unreadable: " + platform::system_error_text(failures.error);
        break;
    case record_problem::digest_differs:
        reason = "digests differ";
        break;
    case record_problem::none:
    case record_problem::partial_record:
        return {};
    }
    return formatted("Records %" PRIu64 " to %" PRIu64 ": ", failures.first, failures.last) +
           reason;
}

// Lists the run of failures waiting, or counts it once the lines are used up.
void flush_lines(failure_list& list)
{
    failure_run& failures = list.pending;
    if (failures.problem == record_problem::none)
        return;
    if (list.lines < listed_lines_limit || list.list_all) {
        write_line(list, run_line(list, failures));
        ++list.lines;
    } else {
        list.unlisted += failures.last - failures.first + 1;
    }
    failures = failure_run{};
}

// Keeps a failure to be folded with those that follow it alike, listing
// first what it can't join.
void fold_lines(failure_list& list, const failure_run& failure)
{
    failure_run& failures = list.pending;
    if (!list.list_all && failures.problem == failure.problem &&
        failure.first == failures.last + 1 && failures.error == failure.error) {
        failures.last = failure.first;
        return;
    }
    flush_lines(list);
    failures = failure;
}

void end_lines(failure_list& list, std::uint64_t index, std::uint64_t bytes)
{
    // Past the limit of lines, a partial record is counted with the rest.
    const bool listed = bytes > 0 && (list.list_all || list.lines < listed_lines_limit);
    if (bytes > 0 && !listed)
        ++list.unlisted;
    if (list.unlisted > 0) {
        write_line(list, formatted("%" PRIu64 " more failing %s not listed; --all lists every one",
                                   list.unlisted, list.unlisted == 1 ? "record" : "records"));
    }
    if (listed) {
        write_line(list, formatted("Record %" PRIu64 ": partial record of %" PRIu64 " bytes", index,
                                   bytes));
    }
}

// A count that differs from the block table's, the bytes of the image that
// no block covers, the summary line.
void record_summary_lines(const failure_list& list, const check_summary& summary)
{
    const bool counts_differ = record_counts_differ(summary);
    if (counts_differ) {
        write_line(list, formatted("%s has %" PRIu64 " records, %s has %" PRId64,
                                   cli::shown_name(summary.hash_table).c_str(), summary.records,
                                   cli::shown_name(summary.block_table).c_str(),
                                   summary.block_table_records));
    }
    // Named, so that a loop over many images can tell which one this was.
    const std::string image = cli::shown_image_name(summary.whole.image);
    if (summary.checked == 0) {
        // A check of nothing vouches for nothing.
        write_line(list, image + ": " + cli::shown_name(summary.hash_table) +
                             " holds no records: nothing to check");
        return;
    }
    if (summary.bytes_in_no_block > 0) {
        const auto size = static_cast<std::uint64_t>(summary.whole.size);
        std::string missing = size_text(summary.bytes_in_no_block);
        std::string total = size_text(size);
        // Rounded alike, they would read as "nothing checked".
        if (missing == total && summary.bytes_in_no_block != size) {
            missing = std::to_string(summary.bytes_in_no_block) + " bytes";
            total = std::to_string(size) + " bytes";
        }
        write_line(list,
                   missing + " of " + total + " of " + image + " lies in no block: not checked");
    }
    const std::string records =
        std::string(summary.checked == 1 ? "record" : "records") +
        (summary.hash_table_named ? " of " + cli::shown_name(summary.hash_table) : std::string());
    const std::string checked =
        image + ": " + std::to_string(summary.checked) + " " + records + " checked, ";
    if (summary.all_match) {
        write_line(list, checked + "all match");
        return;
    }
    const std::uint64_t unreadable =
        summary.counts[static_cast<std::size_t>(record_problem::unreadable)];
    const std::string unreadable_text =
        unreadable == 0 ? std::string() : " (" + std::to_string(unreadable) + " unreadable)";
    write_line(list, checked + std::to_string(summary.failed) + " failed" + unreadable_text +
                         (counts_differ ? ", and the record count differs from " +
                                              cli::shown_name(summary.block_table)
                                        : std::string()));
}

// The whole image's part: its digests' lines and the DATs' verdict.
void image_lines(const line_output& output, const image_answer& answer)
{
    if (answer.digests != nullptr) {
        for (const std::string& line :
             cli::digest_lines(*answer.digests, answer.digests_shown, answer.image))
            write_line(output, line);
    }
    if (answer.verdict != nullptr)
        write_line(output, verdict_line(*answer.verdict, answer.image));
}

// The records' summary, then the whole image's part.
void summary_lines(const failure_list& list, const check_summary& summary)
{
    record_summary_lines(list, summary);
    image_lines(list.output, summary.whole);
}

}  // namespace

const answer_sink line_answers = {
    fold_lines,
    flush_lines,
    end_lines,
    summary_lines,
    image_lines,
    [](const line_output& output, const game_finding& game) {
        write_line(output, game_line(game));
    },
    [](const line_output&, const char*, const std::string&) {},
};

const answer_sink& answer_sink_for(const check_options& options)
{
    return options.json ? json_answers : line_answers;
}

line_output standard_output_lines()
{
    return {[](void*, const std::string& line) { cli::print_line("%s", line.c_str()); }, nullptr};
}

void write_line(const line_output& output, const std::string& line)
{
    output.write(output.context, line);
}

void write_line(const failure_list& list, const std::string& line)
{
    write_line(list.output, line);
}

void note_failure(failure_list& list, std::uint64_t index, record_problem problem,
                  const engine::block_entry& entry, const engine::block_entry& expected, int error)
{
    ++list.failed;
    ++list.counts[static_cast<std::size_t>(problem)];
    list.sink->failure(list, {problem, index, index, entry, expected, error});
}

void end_records(failure_list& list, std::uint64_t index, std::uint64_t bytes)
{
    if (bytes > 0) {
        ++list.failed;
        ++list.counts[static_cast<std::size_t>(record_problem::partial_record)];
    }
    list.sink->records_end(list, index, bytes);
}

}  // namespace checker
