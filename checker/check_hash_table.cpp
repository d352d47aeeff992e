#include "check_hash_table.h"

#include "check_json.h"
#include "check_mapfile.h"
#include "check_report.h"
#include "cli/debug.h"
#include "cli/image_operand.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "engine/pipeline.h"
#include "engine/records.h"
#include "engine/sha1.h"
#include "platform/errors.h"
#include "platform/files.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <string>
#include <vector>

namespace checker {

namespace {

// The records looked at to tell whether a file is a hash table at all.
constexpr std::uint64_t sniffed_records = 512;

struct check_run {
    engine::record_file* blocks = nullptr;  // --table, or null
    const platform::system_file* image = nullptr;
    failure_list failures;
    std::uint64_t blocks_end = 0;   // where the last block of a hash record ends
    std::int64_t hash_records = 0;  // whole records of the hash table
    std::int64_t hash_tail = 0;     // bytes after them
    bool collect_ranges = false;    // --mapfile
    bool collect_coverage = false;  // a summary is printed
    // The bytes of the image in any block, for the bytes that no block
    // checks.
    block_coverage covered;
    std::vector<byte_range> batch_blocks;  // of the batch in hand, for covered
    // The blocks that failed in the image: what grows with the failures
    // alone.
    range_union failing;
};

bool open_table_file(const char* name, engine::record_file& table)
{
    switch (engine::open_record_file(name, table)) {
    case engine::record_open_status::opened:
        return true;
    case engine::record_open_status::unusable:
    case engine::record_open_status::failed:
        if (table.open_error() == 0) {
            cli::report_problem("%s is not a regular file", name);
        } else {
            cli::report_problem("could not open %s: %s", name,
                                platform::system_error_text(table.open_error()).c_str());
        }
        return false;
    case engine::record_open_status::out_of_memory:
        cli::report_problem("not enough memory to read %s", name);
        return false;
    }
    return false;
}

void report_table_trouble(const engine::record_read& failure, const char* name)
{
    cli::report_problem("%s", cli::describe_table_failure(failure, name, "check", false).c_str());
}

// What is wrong with a whole record, the first problem found in this order.
// expected gets the block table's entry where there is one. Gives false
// where the block table could not be read: the check can't go on.
bool find_problem(check_run& run, std::uint64_t index, const std::uint8_t* record,
                  engine::block_status status, const engine::block_digest& digest,
                  record_problem& problem, engine::block_entry& expected)
{
    problem = record_problem::none;
    if (!engine::has_hash_record_layout(record)) {
        problem = record_problem::not_a_hash_record;
        return true;
    }
    if (run.blocks != nullptr && index < static_cast<std::uint64_t>(run.blocks->record_count())) {
        std::span<const std::uint8_t> records;
        const engine::record_read got = engine::read_records(*run.blocks, index, records);
        if (got.status != engine::record_read_status::complete) {
            report_table_trouble(got, run.blocks->name());
            return false;
        }
        expected = engine::block_entry_from_record(records.data());
        if (expected != engine::block_entry_from_record(record)) {
            problem = record_problem::entry_differs;
            return true;
        }
    }
    if (status == engine::block_status::past_end) {
        problem = record_problem::past_end;
    } else if (status == engine::block_status::read_failed) {
        problem = record_problem::unreadable;
    } else if (!engine::holds_digest(record, digest)) {
        problem = record_problem::digest_differs;
    }
    return true;
}

// Notes the image's size as it is now, where it is a regular file; gives
// its kind (other where it can't be told).
platform::file_kind note_image_size(check_run& run)
{
    platform::file_kind kind = platform::file_kind::other;
    std::int64_t size = 0;
    if (!platform::describe_file(*run.image, kind, size))
        return platform::file_kind::other;
    if (kind == platform::file_kind::regular)
        run.failures.image_size = size;
    return kind;
}

bool check_batch(check_run& run, const engine::hashed_batch& batch)
{
    bool sized = false;
    run.batch_blocks.clear();
    for (std::size_t i = 0; i < batch.count; ++i) {
        const std::uint64_t index = batch.first_record + i;
        const std::uint8_t* record = batch.records + i * batch.record_size;
        const engine::block_entry entry = engine::block_entry_from_record(record);
        if (engine::has_hash_record_layout(record) && engine::block_length(entry) > 0) {
            const std::uint64_t start = engine::block_offset(entry);
            const std::uint64_t end = start + engine::block_length(entry);
            run.blocks_end = std::max(run.blocks_end, end);
            if (run.collect_coverage)
                run.batch_blocks.push_back({start, end});
        }
        engine::block_entry expected{};
        record_problem problem = record_problem::none;
        if (!find_problem(run, index, record, batch.statuses[i], batch.digests[i], problem,
                          expected))
            return false;
        if (problem == record_problem::past_end && !sized) {
            // A file may have shrunk since the start; a stream's length is
            // known once its end has been read.
            if (batch.stream_length >= 0) {
                run.failures.image_size = batch.stream_length;
            } else {
                note_image_size(run);
            }
            sized = true;
        }
        if (problem == record_problem::none)
            continue;
        const int error = problem == record_problem::unreadable && batch.read_errors != nullptr
                              ? batch.read_errors[i]
                              : 0;
        note_failure(run.failures, index, problem, entry, expected, error);
        // What a read from a good copy can mend: the image's bytes.
        const bool in_image = problem == record_problem::past_end ||
                              problem == record_problem::unreadable ||
                              problem == record_problem::digest_differs;
        if (run.collect_ranges && in_image) {
            const std::uint64_t start = engine::block_offset(entry);
            add_range(run.failing, start, start + engine::block_length(entry));
        }
    }
    add_blocks(run.covered, run.batch_blocks);
    return true;
}

// Whether any of the first records of a file has the layout of a hash
// record: a file where none has is not a hash table (an image given in its
// place, say), and a record by record answer would be millions of lines.
bool looks_like_a_hash_table(engine::record_file& hashes)
{
    std::span<const std::uint8_t> records;
    if (hashes.record_count() == 0 ||
        engine::read_records(hashes, 0, records).status != engine::record_read_status::complete)
        return true;  // a read failure is reported by the check itself
    const std::size_t count =
        std::min<std::size_t>(records.size() / engine::hash_record_size, sniffed_records);
    for (std::size_t i = 0; i < count; ++i) {
        if (engine::has_hash_record_layout(records.data() + i * engine::hash_record_size))
            return true;
    }
    return false;
}

void report_pipeline_trouble(const engine::pipeline_result& result, const check_options& options)
{
    switch (result.end) {
    case engine::pipeline_end::finished:
    case engine::pipeline_end::stopped_by_consumer:
        return;
    case engine::pipeline_end::block_failed:
        if (result.status == engine::block_status::read_failed) {
            cli::report_problem("could not read record %s from %s: %s",
                                cli::describe_record(result.record, result.entry).c_str(),
                                cli::image_name(options.image),
                                platform::system_error_text(result.error_number).c_str());
        } else {
            cli::report_problem("SHA-1 failed for record %" PRIu64, result.record);
        }
        return;
    case engine::pipeline_end::table_failed:
        report_table_trouble(result.table, options.hash_table);
        return;
    case engine::pipeline_end::interrupted:
        cli::report_problem("interrupted");
        return;
    case engine::pipeline_end::out_of_memory:
        cli::report_problem("not enough memory to hash the blocks of %s",
                            cli::image_name(options.image));
        return;
    }
}

// What follows the failing records: a partial record, the summary, as lines
// or as JSON.
check_outcome summarize(check_run& run, const check_options& options)
{
    failure_list& failures = run.failures;
    const auto records = static_cast<std::uint64_t>(run.hash_records);
    // Past the limit of lines, a partial record is counted with the rest.
    const bool tail_listed = run.hash_tail != 0 && !note_partial_record(failures);
    report_unlisted(failures);
    if (tail_listed) {
        if (options.json) {
            cli::print_line(
                "%s",
                json_partial_record(records, static_cast<std::uint64_t>(run.hash_tail)).c_str());
        } else {
            cli::print_line("Record %" PRIu64 ": partial record of %" PRId64 " bytes", records,
                            run.hash_tail);
        }
    }
    check_summary summary;
    // JSON names the image as given; a line names "-" standard input.
    summary.image = options.json ? options.image : cli::image_name(options.image);
    summary.hash_table = options.hash_table;
    summary.hash_table_named = options.hash_table_named;
    summary.block_table = options.block_table;
    summary.records = records;
    summary.checked = records + (run.hash_tail != 0 ? 1 : 0);
    summary.failed = failures.failed;
    summary.counts = failures.counts;
    summary.block_table_records = run.blocks != nullptr ? run.blocks->record_count() : -1;
    summary.image_size = failures.image_size;
    if (summary.image_size > 0) {
        const auto size = static_cast<std::uint64_t>(summary.image_size);
        if (size > run.blocks_end)
            summary.bytes_beyond_blocks = size - run.blocks_end;
        summary.bytes_in_no_block = size - covered_below(run.covered, size);
    }
    summary.all_match =
        summary.checked > 0 && summary.failed == 0 && !record_counts_differ(summary);
    if (options.json) {
        cli::print_line("%s", json_summary(summary).c_str());
    } else {
        print_summary(summary);
    }
    if (!cli::flush_standard_output())
        return check_outcome::trouble;
    return summary.all_match ? check_outcome::all_match : check_outcome::some_failed;
}

// What the mapfile covers: the image's size as it is now, where it can be
// told; a stream's length where its end was read.
mapfile_extent find_extent(const check_run& run, const engine::pipeline_result& result)
{
    mapfile_extent extent;
    extent.blocks_end = run.blocks_end;
    if (result.stream) {
        extent.size_known = result.stream_length >= 0;
        extent.image_size =
            extent.size_known ? static_cast<std::uint64_t>(result.stream_length) : 0;
        return extent;
    }
    platform::file_kind kind = platform::file_kind::other;
    std::int64_t size = 0;
    std::uint64_t device_bytes = 0;
    if (platform::device_size(*run.image, device_bytes)) {
        extent.size_known = true;
        extent.image_size = device_bytes;
    } else if (platform::describe_file(*run.image, kind, size) &&
               kind == platform::file_kind::regular && size >= 0) {
        extent.size_known = true;
        extent.image_size = static_cast<std::uint64_t>(size);
    }
    return extent;
}

}  // namespace

check_outcome check_hash_table(const check_options& options)
{
    cli::set_quiet(options.quiet);
    platform::system_file image;
    cli::image_drain drain{options.image};
    engine::record_file hashes;
    if (!open_table_file(options.hash_table, hashes))
        return check_outcome::trouble;
    // Tried before the image is opened or waited for: a FIFO's writer may
    // come hours later.
    engine::file_replacement mapfile;
    if (options.mapfile != nullptr &&
        !start_mapfile(options.mapfile, options.mapfile_target, mapfile))
        return check_outcome::trouble;
    if (cli::open_image(options.image, image) != platform::open_status::opened) {
        cli::report_problem("could not open %s: %s", cli::image_name(options.image),
                            platform::system_error_text(platform::last_system_error()).c_str());
        return check_outcome::trouble;
    }
    drain.opened = &image;
    engine::record_file blocks;
    if (options.block_table != nullptr && !open_table_file(options.block_table, blocks))
        return check_outcome::trouble;
    if (!engine::prepare_sha1()) {
        cli::report_problem("could not start the SHA-1 library");
        return check_outcome::trouble;
    }

    if (!looks_like_a_hash_table(hashes)) {
        const auto looked_at = std::min<std::uint64_t>(
            sniffed_records, static_cast<std::uint64_t>(hashes.record_count()));
        if (looked_at == 1) {
            cli::report_problem(
                "%s is not a hash table: its first record does not have the layout of one",
                options.hash_table);
        } else {
            cli::report_problem("%s is not a hash table: none of its first %" PRIu64
                                " records has the layout of one",
                                options.hash_table, looked_at);
        }
        return check_outcome::trouble;
    }

    check_run run;
    run.blocks = options.block_table != nullptr ? &blocks : nullptr;
    run.image = &image;
    run.hash_records = hashes.record_count();
    run.hash_tail = hashes.size() % static_cast<std::int64_t>(engine::hash_record_size);
    run.collect_ranges = options.mapfile != nullptr;
    run.collect_coverage = !options.quiet;
    run.failures.image = cli::image_name(options.image);
    run.failures.block_table = options.block_table;
    run.failures.list_all = options.list_all;
    run.failures.json = options.json;
    const platform::file_kind image_kind = note_image_size(run);
    engine::pipeline_settings settings;
    settings.progress = cli::start_progress(options.common.progress, hashes, "");
    // Records that fail like any other: the check goes on. But a folder
    // can't be read at all: its first block ends the check as trouble,
    // rather than every block failing alike.
    settings.past_end_stops = false;
    settings.read_failed_stops = image_kind == platform::file_kind::folder;
    settings.jobs = options.common.jobs;
    cli::report_debug_start(options.common);
    const engine::pipeline_result result =
        engine::hash_blocks(hashes, image, settings, [&](const engine::hashed_batch& batch) {
            return check_batch(run, batch);
        });
    flush_failures(run.failures);
    cli::end_progress(result.end == engine::pipeline_end::finished, "quorvel-check");
    cli::report_debug_run(options.common, result);
    if (result.end != engine::pipeline_end::finished) {
        report_pipeline_trouble(result, options);
        return check_outcome::trouble;
    }
    // A stream has a size once it has been read to its end.
    if (result.stream)
        run.failures.image_size = result.stream_length;
    const check_outcome outcome = summarize(run, options);
    if (outcome == check_outcome::trouble || options.mapfile == nullptr)
        return outcome;
    settle(run.failing);
    const std::string text =
        mapfile_text(run.failing.merged, find_extent(run, result), options.command_line);
    const cli::content_kind replaces =
        options.force ? cli::content_kind::data : cli::content_kind::mapfile;
    return write_mapfile(options.mapfile, mapfile, text, replaces) ? outcome
                                                                   : check_outcome::trouble;
}

}  // namespace checker
