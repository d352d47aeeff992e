#include "check_hash_table.h"

#include "block_table.h"
#include "check_report.h"
#include "image.h"
#include "pipeline.h"
#include "platform.h"
#include "records.h"
#include "sha1.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// Without --all, at most this many lines list failing records; the rest are
// counted. Whatever the damage, the answer stays readable.
constexpr std::uint64_t listed_lines_limit = 20;
// The records looked at to tell whether a file is a hash table at all.
constexpr std::uint64_t sniffed_records = 512;

enum class record_problem {
    none,
    not_a_hash_record,
    entry_differs,  // from the block table's
    past_end,
    digest_differs,
    table_unreadable,  // the block table could not be read: the check can't go on
};

// Consecutive records that fail alike, to be listed on one line.
struct failure_run {
    record_problem problem = record_problem::none;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    block_entry entry{};     // of the first record
    block_entry expected{};  // for entry_differs: the block table's entry of the first
};

struct check_run {
    const check_options* options = nullptr;
    block_table* blocks = nullptr;  // --table, or null
    const system_file* image = nullptr;
    std::int64_t image_size = -1;  // -1 where the image is no regular file
    std::uint64_t failed = 0;
    failure_run pending;
    std::uint64_t lines = 0;       // lines that listed failing records
    std::uint64_t unlisted = 0;    // failing records past the limit of lines
    std::uint64_t blocks_end = 0;  // where the last block of a hash record ends
};

bool open_table_file(const char* name, block_table& table)
{
    switch (open_block_table(name, table)) {
    case table_open_status::opened:
        return true;
    case table_open_status::unusable:
    case table_open_status::failed:
        if (table.open_error == 0) {
            report_trouble("%s is not a regular file", name);
        } else {
            report_trouble("could not open %s: %s", name,
                           system_error_text(table.open_error).c_str());
        }
        return false;
    case table_open_status::out_of_memory:
        report_trouble("not enough memory to read %s", name);
        return false;
    }
    return false;
}

void report_table_trouble(const table_read& failure, const char* name)
{
    if (failure.status == table_read_status::failed) {
        report_trouble("could not read record %" PRIu64 " of %s: %s", failure.record, name,
                       system_error_text(failure.error_number).c_str());
    } else {
        report_trouble("%s ended before record %" PRIu64 "; was it changed during the check?", name,
                       failure.record);
    }
}

// What is wrong with a whole record, the first problem found in this order.
// expected gets the block table's entry where there is one.
record_problem find_problem(check_run& run, std::uint64_t index, const std::uint8_t* record,
                            block_status status, const block_digest& digest, block_entry& expected)
{
    if (!has_hash_record_layout(record))
        return record_problem::not_a_hash_record;
    if (run.blocks != nullptr && index < static_cast<std::uint64_t>(run.blocks->record_count)) {
        std::span<const std::uint8_t> records;
        const table_read got = read_records(*run.blocks, index, records);
        if (got.status != table_read_status::complete) {
            report_table_trouble(got, run.blocks->name);
            return record_problem::table_unreadable;
        }
        expected = block_entry_from_record(records.data());
        if (expected != block_entry_from_record(record))
            return record_problem::entry_differs;
    }
    if (status == block_status::past_end)
        return record_problem::past_end;
    return holds_digest(record, digest) ? record_problem::none : record_problem::digest_differs;
}

// " (N bytes)" where the image's size is known.
std::string image_size_text(const check_run& run)
{
    return run.image_size < 0 ? std::string() : " (" + std::to_string(run.image_size) + " bytes)";
}

void list_run(const check_run& run, const failure_run& failures)
{
    const char* image = run.options->image;
    const std::string size = image_size_text(run);  // as it is now
    if (failures.first == failures.last) {
        const std::uint64_t index = failures.first;
        switch (failures.problem) {
        case record_problem::not_a_hash_record:
            report_record(index, failures.entry, "not a hash record");
            return;
        case record_problem::entry_differs:
            report_record(index, failures.entry,
                          "entry differs from %s (offset 0x%08" PRIx32 ", length 0x%04" PRIx16 ")",
                          run.blocks->name, block_offset(failures.expected),
                          block_length(failures.expected));
            return;
        case record_problem::past_end:
            report_record(index, failures.entry, "reaches past the end of %s%s", image,
                          size.c_str());
            return;
        case record_problem::digest_differs:
            report_record(index, failures.entry, "digest differs");
            return;
        case record_problem::none:
        case record_problem::table_unreadable:
            return;
        }
    }
    std::string reason;
    switch (failures.problem) {
    case record_problem::not_a_hash_record:
        reason = "not hash records";
        break;
    case record_problem::entry_differs:
        reason = std::string("entries differ from ") + run.blocks->name;
        break;
    case record_problem::past_end:
        reason = std::string("reach past the end of ") + image + size;
        break;
    case record_problem::digest_differs:
        reason = "digests differ";
        break;
    case record_problem::none:
    case record_problem::table_unreadable:
        return;
    }
    report_line("Records %" PRIu64 " to %" PRIu64 ": %s", failures.first, failures.last,
                reason.c_str());
}

// Lists the run of failures waiting, or counts it once the lines are used up.
void flush_failures(check_run& run)
{
    failure_run& failures = run.pending;
    if (failures.problem == record_problem::none)
        return;
    if (run.lines < listed_lines_limit || run.options->list_all) {
        list_run(run, failures);
        ++run.lines;
    } else {
        run.unlisted += failures.last - failures.first + 1;
    }
    failures = failure_run{};
}

void note_failure(check_run& run, std::uint64_t index, record_problem problem,
                  const block_entry& entry, const block_entry& expected)
{
    ++run.failed;
    failure_run& failures = run.pending;
    if (!run.options->list_all && failures.problem == problem && index == failures.last + 1) {
        failures.last = index;
        return;
    }
    flush_failures(run);
    failures = {problem, index, index, entry, expected};
}

void note_image_size(check_run& run)
{
    file_kind kind = file_kind::other;
    std::int64_t size = 0;
    if (describe_file(*run.image, kind, size) && kind == file_kind::regular)
        run.image_size = size;
}

bool check_batch(check_run& run, const hashed_batch& batch)
{
    std::uint64_t bytes = 0;
    bool sized = false;
    for (std::size_t i = 0; i < batch.count; ++i) {
        const std::uint64_t index = batch.first_record + i;
        const std::uint8_t* record = batch.records + i * batch.record_size;
        const block_entry entry = block_entry_from_record(record);
        bytes += block_length(entry);
        if (has_hash_record_layout(record) && block_length(entry) > 0) {
            run.blocks_end =
                std::max(run.blocks_end, std::uint64_t{block_offset(entry)} + block_length(entry));
        }
        block_entry expected{};
        const record_problem problem =
            find_problem(run, index, record, batch.statuses[i], batch.digests[i], expected);
        if (problem == record_problem::table_unreadable)
            return false;
        if (problem == record_problem::past_end && !sized) {
            note_image_size(run);  // it may have shrunk since the start
            sized = true;
        }
        if (problem != record_problem::none)
            note_failure(run, index, problem, entry, expected);
    }
    advance_progress(bytes, batch.count);
    return true;
}

// Whether any of the first records of a file has the layout of a hash
// record: a file where none has is not a hash table (an image given in its
// place, say), and a record by record answer would be millions of lines.
bool looks_like_a_hash_table(block_table& hashes)
{
    std::span<const std::uint8_t> records;
    if (hashes.record_count == 0 ||
        read_records(hashes, 0, records).status != table_read_status::complete)
        return true;  // a read failure is reported by the check itself
    const std::size_t count =
        std::min<std::size_t>(records.size() / hash_record_size, sniffed_records);
    for (std::size_t i = 0; i < count; ++i) {
        if (has_hash_record_layout(records.data() + i * hash_record_size))
            return true;
    }
    return false;
}

void report_pipeline_trouble(const pipeline_result& result, const check_options& options)
{
    const std::uint32_t offset = block_offset(result.entry);
    const std::uint16_t length = block_length(result.entry);
    switch (result.end) {
    case pipeline_end::finished:
    case pipeline_end::stopped_by_consumer:
        return;
    case pipeline_end::block_failed:
        if (result.status == block_status::read_failed) {
            report_trouble("could not read record %" PRIu64 " (offset 0x%08" PRIx32
                           ", length 0x%04" PRIx16 ") from %s: %s",
                           result.record, offset, length, options.image,
                           system_error_text(result.error_number).c_str());
        } else {
            report_trouble("SHA-1 failed for record %" PRIu64, result.record);
        }
        return;
    case pipeline_end::table_failed:
        report_table_trouble(result.table, options.hash_table);
        return;
    case pipeline_end::interrupted:
        report_trouble("interrupted");
        return;
    case pipeline_end::out_of_memory:
        report_trouble("not enough memory to hash the blocks of %s", options.image);
        return;
    }
}

}  // namespace

check_outcome check_hash_table(const check_options& options)
{
    set_quiet(options.quiet);
    block_table hashes;
    if (!open_table_file(options.hash_table, hashes))
        return check_outcome::trouble;
    system_file image;
    if (open_for_reading(options.image, image) != open_outcome::opened) {
        report_trouble("could not open %s: %s", options.image,
                       system_error_text(last_system_error()).c_str());
        return check_outcome::trouble;
    }
    block_table blocks;
    if (options.block_table != nullptr && !open_table_file(options.block_table, blocks))
        return check_outcome::trouble;
    if (!prepare_sha1()) {
        report_trouble("could not start the SHA-1 library");
        return check_outcome::trouble;
    }

    if (!looks_like_a_hash_table(hashes)) {
        report_trouble("%s is not a hash table: none of its first %" PRIu64
                       " records has the layout of one",
                       options.hash_table,
                       std::min<std::uint64_t>(sniffed_records,
                                               static_cast<std::uint64_t>(hashes.record_count)));
        return check_outcome::trouble;
    }

    check_run run;
    run.options = &options;
    run.blocks = options.block_table != nullptr ? &blocks : nullptr;
    run.image = &image;
    note_image_size(run);
    start_progress(options.progress, hashes, "");
    pipeline_settings settings;
    settings.past_end_stops = false;  // a record that fails like any other
    settings.jobs = options.jobs;
    const pipeline_result result =
        hash_blocks(hashes, image, settings,
                    [&](const hashed_batch& batch) { return check_batch(run, batch); });
    flush_failures(run);
    end_progress(result.end == pipeline_end::finished, "quorvel-check");
    if (result.end != pipeline_end::finished) {
        report_pipeline_trouble(result, options);
        return check_outcome::trouble;
    }
    if (run.unlisted > 0) {
        report_line("%" PRIu64 " more failing %s not listed; --all lists every one", run.unlisted,
                    run.unlisted == 1 ? "record" : "records");
    }

    auto checked = static_cast<std::uint64_t>(hashes.record_count);
    const std::int64_t tail = hashes.size % static_cast<std::int64_t>(hash_record_size);
    if (tail != 0) {
        report_line("Record %" PRIu64 ": partial record of %" PRId64 " bytes", checked, tail);
        ++checked;
        ++run.failed;
    }
    const bool counts_differ = run.blocks != nullptr && blocks.record_count != hashes.record_count;
    if (counts_differ) {
        report_line("%s has %" PRId64 " records, %s has %" PRId64, options.hash_table,
                    hashes.record_count, options.block_table, blocks.record_count);
    }

    // Named, so that a loop over many images can tell which one this was.
    const char* image_name = options.image;
    if (checked == 0) {
        // A check of nothing vouches for nothing.
        report_line("%s: %s holds no records: nothing to check", image_name, options.hash_table);
        return flush_check_output() ? check_outcome::some_failed : check_outcome::trouble;
    }
    if (run.image_size > 0 && static_cast<std::uint64_t>(run.image_size) > run.blocks_end) {
        report_line("%" PRIu64 " bytes at the end of %s lie beyond every block: not checked",
                    static_cast<std::uint64_t>(run.image_size) - run.blocks_end, options.image);
    }

    const std::string records =
        std::string(checked == 1 ? "record" : "records") +
        (options.hash_table_named ? " of " + std::string(options.hash_table) : std::string());
    if (run.failed == 0 && !counts_differ) {
        report_line("%s: %" PRIu64 " %s checked, all match", image_name, checked, records.c_str());
    } else {
        report_line("%s: %" PRIu64 " %s checked, %" PRIu64 " failed%s%s", image_name, checked,
                    records.c_str(), run.failed,
                    counts_differ ? ", and the record count differs from " : "",
                    counts_differ ? options.block_table : "");
    }
    if (!flush_check_output())
        return check_outcome::trouble;
    return run.failed == 0 && !counts_differ ? check_outcome::all_match
                                             : check_outcome::some_failed;
}
