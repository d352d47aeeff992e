#include "check_hash_table.h"

#include "block_table.h"
#include "check_report.h"
#include "pipeline.h"
#include "platform.h"
#include "progress.h"
#include "records.h"
#include "report.h"
#include "sha1.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <string>

namespace checker {

namespace {

// The records looked at to tell whether a file is a hash table at all.
constexpr std::uint64_t sniffed_records = 512;

struct check_run {
    block_table* blocks = nullptr;  // --table, or null
    const system_file* image = nullptr;
    failure_list failures;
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
            cli::report_problem("%s is not a regular file", name);
        } else {
            cli::report_problem("could not open %s: %s", name,
                                system_error_text(table.open_error).c_str());
        }
        return false;
    case table_open_status::out_of_memory:
        cli::report_problem("not enough memory to read %s", name);
        return false;
    }
    return false;
}

void report_table_trouble(const table_read& failure, const char* name)
{
    cli::report_problem("%s", cli::describe_table_failure(failure, name, "check", false).c_str());
}

// What is wrong with a whole record, the first problem found in this order.
// expected gets the block table's entry where there is one. Gives false
// where the block table could not be read: the check can't go on.
bool find_problem(check_run& run, std::uint64_t index, const std::uint8_t* record,
                  block_status status, const block_digest& digest, record_problem& problem,
                  block_entry& expected)
{
    problem = record_problem::none;
    if (!has_hash_record_layout(record)) {
        problem = record_problem::not_a_hash_record;
        return true;
    }
    if (run.blocks != nullptr && index < static_cast<std::uint64_t>(run.blocks->record_count)) {
        std::span<const std::uint8_t> records;
        const table_read got = read_records(*run.blocks, index, records);
        if (got.status != table_read_status::complete) {
            report_table_trouble(got, run.blocks->name);
            return false;
        }
        expected = block_entry_from_record(records.data());
        if (expected != block_entry_from_record(record)) {
            problem = record_problem::entry_differs;
            return true;
        }
    }
    if (status == block_status::past_end) {
        problem = record_problem::past_end;
    } else if (!holds_digest(record, digest)) {
        problem = record_problem::digest_differs;
    }
    return true;
}

void note_image_size(check_run& run)
{
    file_kind kind = file_kind::other;
    std::int64_t size = 0;
    if (describe_file(*run.image, kind, size) && kind == file_kind::regular)
        run.failures.image_size = size;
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
        record_problem problem = record_problem::none;
        if (!find_problem(run, index, record, batch.statuses[i], batch.digests[i], problem,
                          expected))
            return false;
        if (problem == record_problem::past_end && !sized) {
            note_image_size(run);  // it may have shrunk since the start
            sized = true;
        }
        if (problem != record_problem::none)
            note_failure(run.failures, index, problem, entry, expected);
    }
    cli::advance_progress(bytes, batch.count);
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
    switch (result.end) {
    case pipeline_end::finished:
    case pipeline_end::stopped_by_consumer:
        return;
    case pipeline_end::block_failed:
        if (result.status == block_status::read_failed) {
            cli::report_problem("could not read record %s from %s: %s",
                                cli::describe_record(result.record, result.entry).c_str(),
                                options.image, system_error_text(result.error_number).c_str());
        } else {
            cli::report_problem("SHA-1 failed for record %" PRIu64, result.record);
        }
        return;
    case pipeline_end::table_failed:
        report_table_trouble(result.table, options.hash_table);
        return;
    case pipeline_end::interrupted:
        cli::report_problem("interrupted");
        return;
    case pipeline_end::out_of_memory:
        cli::report_problem("not enough memory to hash the blocks of %s", options.image);
        return;
    }
}

// The lines after the failing records: a partial record, a count that
// differs from the block table's, the image's tail, the summary.
check_outcome summarize(check_run& run, const check_options& options, const block_table& hashes)
{
    failure_list& failures = run.failures;
    report_unlisted(failures);
    auto checked = static_cast<std::uint64_t>(hashes.record_count);
    const std::int64_t tail = hashes.size % static_cast<std::int64_t>(hash_record_size);
    if (tail != 0) {
        cli::print_line("Record %" PRIu64 ": partial record of %" PRId64 " bytes", checked, tail);
        ++checked;
        ++failures.failed;
    }
    const bool counts_differ =
        run.blocks != nullptr && run.blocks->record_count != hashes.record_count;
    if (counts_differ) {
        cli::print_line("%s has %" PRId64 " records, %s has %" PRId64, options.hash_table,
                        hashes.record_count, options.block_table, run.blocks->record_count);
    }

    // Named, so that a loop over many images can tell which one this was.
    const char* image_name = options.image;
    if (checked == 0) {
        // A check of nothing vouches for nothing.
        cli::print_line("%s: %s holds no records: nothing to check", image_name,
                        options.hash_table);
        return cli::flush_standard_output() ? check_outcome::some_failed : check_outcome::trouble;
    }
    const std::int64_t image_size = failures.image_size;
    if (image_size > 0 && static_cast<std::uint64_t>(image_size) > run.blocks_end) {
        cli::print_line("%" PRIu64 " bytes at the end of %s lie beyond every block: not checked",
                        static_cast<std::uint64_t>(image_size) - run.blocks_end, image_name);
    }

    const std::string records =
        std::string(checked == 1 ? "record" : "records") +
        (options.hash_table_named ? " of " + std::string(options.hash_table) : std::string());
    if (failures.failed == 0 && !counts_differ) {
        cli::print_line("%s: %" PRIu64 " %s checked, all match", image_name, checked,
                        records.c_str());
    } else {
        cli::print_line("%s: %" PRIu64 " %s checked, %" PRIu64 " failed%s%s", image_name, checked,
                        records.c_str(), failures.failed,
                        counts_differ ? ", and the record count differs from " : "",
                        counts_differ ? options.block_table : "");
    }
    if (!cli::flush_standard_output())
        return check_outcome::trouble;
    return failures.failed == 0 && !counts_differ ? check_outcome::all_match
                                                  : check_outcome::some_failed;
}

}  // namespace

check_outcome check_hash_table(const check_options& options)
{
    cli::set_quiet(options.quiet);
    block_table hashes;
    if (!open_table_file(options.hash_table, hashes))
        return check_outcome::trouble;
    system_file image;
    if (open_for_reading(options.image, image) != open_outcome::opened) {
        cli::report_problem("could not open %s: %s", options.image,
                            system_error_text(last_system_error()).c_str());
        return check_outcome::trouble;
    }
    block_table blocks;
    if (options.block_table != nullptr && !open_table_file(options.block_table, blocks))
        return check_outcome::trouble;
    if (!prepare_sha1()) {
        cli::report_problem("could not start the SHA-1 library");
        return check_outcome::trouble;
    }

    if (!looks_like_a_hash_table(hashes)) {
        cli::report_problem("%s is not a hash table: none of its first %" PRIu64
                            " records has the layout of one",
                            options.hash_table,
                            std::min<std::uint64_t>(
                                sniffed_records, static_cast<std::uint64_t>(hashes.record_count)));
        return check_outcome::trouble;
    }

    check_run run;
    run.blocks = options.block_table != nullptr ? &blocks : nullptr;
    run.image = &image;
    run.failures.image = options.image;
    run.failures.block_table = options.block_table;
    run.failures.list_all = options.list_all;
    note_image_size(run);
    cli::start_progress(options.common.progress, hashes, "");
    pipeline_settings settings;
    settings.past_end_stops = false;  // a record that fails like any other
    settings.jobs = options.common.jobs;
    const pipeline_result result =
        hash_blocks(hashes, image, settings,
                    [&](const hashed_batch& batch) { return check_batch(run, batch); });
    flush_failures(run.failures);
    cli::end_progress(result.end == pipeline_end::finished, "quorvel-check");
    if (result.end != pipeline_end::finished) {
        report_pipeline_trouble(result, options);
        return check_outcome::trouble;
    }
    return summarize(run, options, hashes);
}

}  // namespace checker
