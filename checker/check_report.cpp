#include "check_report.h"

#include "check_json.h"
#include "cli/report.h"
#include "platform/errors.h"

#include <cinttypes>
#include <cstdio>
#include <string>

namespace checker {

namespace {

// Without --all, at most this many lines list failing records; the rest are
// counted.
constexpr std::uint64_t listed_lines_limit = 20;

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
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

void list_run(const failure_list& list, const failure_run& failures)
{
    const std::string size = image_size_text(list);  // as it is now
    if (failures.first == failures.last) {
        const std::string record = cli::describe_record(failures.first, failures.entry);
        switch (failures.problem) {
        case record_problem::not_a_hash_record:
            cli::print_line("Record %s: not a hash record", record.c_str());
            return;
        case record_problem::entry_differs:
            cli::print_line(
                "Record %s: entry differs from %s (offset 0x%08" PRIx32 ", length 0x%04" PRIx16 ")",
                record.c_str(), list.block_table, engine::block_offset(failures.expected),
                engine::block_length(failures.expected));
            return;
        case record_problem::past_end:
            cli::print_line("Record %s: reaches past the end of %s%s", record.c_str(), list.image,
                            size.c_str());
            return;
        case record_problem::unreadable:
            cli::print_line("Record %s: unreadable: %s", record.c_str(),
                            platform::system_error_text(failures.error).c_str());
            return;
        case record_problem::digest_differs:
            cli::print_line("Record %s: digest differs", record.c_str());
            return;
        case record_problem::none:
        case record_problem::partial_record:  // a line of its own, after the others
            return;
        }
    }
    std::string reason;
    switch (failures.problem) {
    case record_problem::not_a_hash_record:
        reason = "not hash records";
        break;
    case record_problem::entry_differs:
        reason = std::string("entries differ from ") + list.block_table;
        break;
    case record_problem::past_end:
        reason = std::string("reach past the end of ") + list.image + size;
        break;
    case record_problem::unreadable:
        reason = "unreadable: " + platform::system_error_text(failures.error);
        break;
    case record_problem::digest_differs:
        reason = "digests differ";
        break;
    case record_problem::none:
    case record_problem::partial_record:
        return;
    }
    cli::print_line("Records %" PRIu64 " to %" PRIu64 ": %s", failures.first, failures.last,
                    reason.c_str());
}

}  // namespace

void flush_failures(failure_list& list)
{
    failure_run& failures = list.pending;
    if (failures.problem == record_problem::none)
        return;
    if (list.lines < listed_lines_limit || list.list_all) {
        list_run(list, failures);
        ++list.lines;
    } else {
        list.unlisted += failures.last - failures.first + 1;
    }
    failures = failure_run{};
}

void note_failure(failure_list& list, std::uint64_t index, record_problem problem,
                  const engine::block_entry& entry, const engine::block_entry& expected, int error)
{
    ++list.failed;
    ++list.counts[static_cast<std::size_t>(problem)];
    const failure_run failure{problem, index, index, entry, expected, error};
    if (list.json) {
        print_json_failure(failure);
        return;
    }
    failure_run& failures = list.pending;
    if (!list.list_all && failures.problem == problem && index == failures.last + 1 &&
        failures.error == error) {
        failures.last = index;
        return;
    }
    flush_failures(list);
    failures = failure;
}

void print_summary(const check_summary& summary)
{
    const bool counts_differ = record_counts_differ(summary);
    if (counts_differ) {
        cli::print_line("%s has %" PRIu64 " records, %s has %" PRId64, summary.hash_table,
                        summary.records, summary.block_table, summary.block_table_records);
    }
    // Named, so that a loop over many images can tell which one this was.
    const char* image = summary.image;
    if (summary.checked == 0) {
        // A check of nothing vouches for nothing.
        cli::print_line("%s: %s holds no records: nothing to check", image, summary.hash_table);
        return;
    }
    if (summary.bytes_in_no_block > 0) {
        const auto size = static_cast<std::uint64_t>(summary.image_size);
        std::string missing = size_text(summary.bytes_in_no_block);
        std::string total = size_text(size);
        // Rounded alike, they would read as "nothing checked".
        if (missing == total && summary.bytes_in_no_block != size) {
            missing = std::to_string(summary.bytes_in_no_block) + " bytes";
            total = std::to_string(size) + " bytes";
        }
        cli::print_line("%s of %s of %s lies in no block: not checked", missing.c_str(),
                        total.c_str(), image);
    }
    const std::string records =
        std::string(summary.checked == 1 ? "record" : "records") +
        (summary.hash_table_named ? " of " + std::string(summary.hash_table) : std::string());
    if (summary.all_match) {
        cli::print_line("%s: %" PRIu64 " %s checked, all match", image, summary.checked,
                        records.c_str());
        return;
    }
    const std::uint64_t unreadable =
        summary.counts[static_cast<std::size_t>(record_problem::unreadable)];
    const std::string unreadable_text =
        unreadable == 0 ? std::string() : " (" + std::to_string(unreadable) + " unreadable)";
    cli::print_line("%s: %" PRIu64 " %s checked, %" PRIu64 " failed%s%s%s", image, summary.checked,
                    records.c_str(), summary.failed, unreadable_text.c_str(),
                    counts_differ ? ", and the record count differs from " : "",
                    counts_differ ? summary.block_table : "");
}

bool note_partial_record(failure_list& list)
{
    ++list.failed;
    ++list.counts[static_cast<std::size_t>(record_problem::partial_record)];
    if (list.json || list.list_all || list.lines < listed_lines_limit)
        return false;
    ++list.unlisted;
    return true;
}

void report_unlisted(const failure_list& list)
{
    if (list.unlisted > 0) {
        cli::print_line("%" PRIu64 " more failing %s not listed; --all lists every one",
                        list.unlisted, list.unlisted == 1 ? "record" : "records");
    }
}

}  // namespace checker
