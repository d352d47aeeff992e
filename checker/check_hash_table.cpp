#include "check_hash_table.h"

#include "block_table.h"
#include "check_report.h"
#include "image.h"
#include "pipeline.h"
#include "platform.h"
#include "records.h"
#include "sha1.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace {

struct check_run {
    const check_options& options;
    block_table* blocks = nullptr;  // --table, or null
    std::uint64_t failed = 0;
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

enum class record_problem {
    none,
    not_a_hash_record,
    entry_differs,  // from the block table's
    past_end,
    digest_differs,
    table_unreadable,  // the block table could not be read: the check can't go on
};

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

bool check_batch(check_run& run, const hashed_batch& batch)
{
    for (std::size_t i = 0; i < batch.count; ++i) {
        const std::uint64_t index = batch.first_record + i;
        const std::uint8_t* record = batch.records + i * batch.record_size;
        const block_entry entry = block_entry_from_record(record);
        block_entry expected{};
        const record_problem problem =
            find_problem(run, index, record, batch.statuses[i], batch.digests[i], expected);
        switch (problem) {
        case record_problem::none:
            continue;
        case record_problem::table_unreadable:
            return false;
        case record_problem::not_a_hash_record:
            report_record(index, entry, "not a hash record");
            break;
        case record_problem::entry_differs:
            report_record(index, entry,
                          "entry differs from %s (offset 0x%08" PRIx32 ", length 0x%04" PRIx16 ")",
                          run.blocks->name, block_offset(expected), block_length(expected));
            break;
        case record_problem::past_end:
            report_record(index, entry, "reaches past the end of %s", run.options.image);
            break;
        case record_problem::digest_differs:
            report_record(index, entry, "digest differs");
            break;
        }
        ++run.failed;
    }
    return true;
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

    check_run run{options, options.block_table != nullptr ? &blocks : nullptr, 0};
    pipeline_settings settings;
    settings.past_end_stops = false;  // a record that fails like any other
    const pipeline_result result =
        hash_blocks(hashes, image, settings,
                    [&](const hashed_batch& batch) { return check_batch(run, batch); });
    if (result.end != pipeline_end::finished) {
        report_pipeline_trouble(result, options);
        return check_outcome::trouble;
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

    const char* records = checked == 1 ? "record" : "records";
    if (run.failed == 0 && !counts_differ) {
        report_line("%" PRIu64 " %s checked, all match", checked, records);
    } else {
        report_line("%" PRIu64 " %s checked, %" PRIu64 " failed%s%s", checked, records, run.failed,
                    counts_differ ? ", and the record count differs from " : "",
                    counts_differ ? options.block_table : "");
    }
    if (!flush_check_output())
        return check_outcome::trouble;
    return run.failed == 0 && !counts_differ ? check_outcome::all_match
                                             : check_outcome::some_failed;
}
