#include "check_hash_table.h"

#include "check_dat.h"
#include "check_json.h"
#include "check_mapfile.h"
#include "check_report.h"
#include "cli/debug.h"
#include "cli/image_operand.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "cli/shown_name.h"
#include "engine/pipeline.h"
#include "engine/records.h"
#include "engine/sha1.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/interrupts.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <string>
#include <vector>

namespace checker {

namespace {

// The records looked at to tell whether a file is a hash table at all.
constexpr std::uint64_t sniffed_records = 512;

struct check_run {
    const check_options* options = nullptr;
    const std::vector<dat::datafile>* dats = nullptr;
    engine::record_file* blocks = nullptr;  // --table, or null
    const platform::system_file* image = nullptr;
    failure_list failures;
    std::uint64_t blocks_end = 0;   // where the last block of a hash record ends
    std::int64_t hash_records = 0;  // whole records of the hash table
    std::int64_t hash_tail = 0;     // bytes after them
    bool collect_ranges = false;    // --mapfile
    // A summary is printed, or a mapfile has been saved before the end.
    bool collect_coverage = false;
    // The bytes of the image in any block, for the bytes that no block
    // checks.
    block_coverage covered;
    std::vector<byte_range> batch_blocks;  // of the batch in hand, for covered
    // The blocks that failed in the image: what grows with the failures
    // alone.
    range_union failing;
    // --mapfile, saved as the check goes (save_as_it_goes).
    engine::file_replacement* mapfile = nullptr;
    std::chrono::steady_clock::time_point next_save;
    bool saves_failed = false;           // reported once; the end tries again
    std::int64_t stream_length = -1;     // as the last batch told it
    std::uint64_t records_seen = 0;      // handed over so far
    cli::progress_hook shown = nullptr;  // the progress line's, which the saves go beside
};

bool open_table_file(const char* name, engine::record_file& table)
{
    switch (engine::open_record_file(name, table)) {
    case engine::record_open_status::opened:
        return true;
    case engine::record_open_status::unusable:
    case engine::record_open_status::failed:
        if (table.open_error() == 0) {
            cli::report_problem("%s is not a regular file", cli::shown_name(name).c_str());
        } else {
            cli::report_problem("could not open %s: %s", cli::shown_name(name).c_str(),
                                platform::system_error_text(table.open_error()).c_str());
        }
        return false;
    case engine::record_open_status::out_of_memory:
        cli::report_problem("not enough memory to read %s", cli::shown_name(name).c_str());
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

// The bytes of the image that a record's block covers, where the record is
// a hash record whose block has any.
bool block_of(const std::uint8_t* record, byte_range& block)
{
    const engine::block_entry entry = engine::block_entry_from_record(record);
    if (!engine::has_hash_record_layout(record) || engine::block_length(entry) == 0)
        return false;
    block.start = engine::block_offset(entry);
    block.end = block.start + engine::block_length(entry);
    return true;
}

mapfile_extent extent_of(const check_run& run)
{
    mapfile_extent extent;
    extent.blocks_end = run.blocks_end;
    extent.size_known = run.failures.image_size >= 0;
    extent.image_size = extent.size_known ? static_cast<std::uint64_t>(run.failures.image_size) : 0;
    return extent;
}

// Writes the mapfile of what the check has found so far (moment running or
// interrupted), or of all it found (ended).
bool save_mapfile(check_run& run, check_moment moment)
{
    const check_options& options = *run.options;
    settle(run.failing);
    std::vector<byte_range> failing = run.failing.merged;
    std::vector<byte_range> checked;
    if (moment != check_moment::ended)
        checked = covered_ranges(run.covered);
    const mapfile_extent extent = extent_of(run);
    const std::string text = mapfile_text(map_ranges(failing, checked, extent, moment), extent,
                                          moment, options.command_line);
    const cli::content_kind replaces =
        options.force ? cli::content_kind::data : cli::content_kind::mapfile;
    return write_mapfile(options.mapfile, *run.mapfile, text, replaces, moment);
}

// The blocks of the records checked so far, which a save before the end
// vouches for: from the first such save on, the check gathers them as it
// goes; the first reads those before it from the hash table again, so that
// a check that ends sooner (-q) never pays for them.
bool gather_checked_blocks(check_run& run)
{
    if (run.collect_coverage)
        return true;
    const char* name = run.options->hash_table;
    engine::record_file again;
    if (!open_table_file(name, again))
        return false;
    for (std::uint64_t index = 0; index < run.records_seen;) {
        std::span<const std::uint8_t> records;
        const engine::record_read got = engine::read_records(again, index, records);
        if (got.status != engine::record_read_status::complete) {
            report_table_trouble(got, name);
            return false;
        }
        for (std::size_t at = 0; at < records.size() && index < run.records_seen;
             at += engine::hash_record_size, ++index) {
            byte_range block;
            if (block_of(records.data() + at, block))
                add_block(run.covered, block.start, block.end);
        }
    }
    run.collect_coverage = true;
    return true;
}

// A check of a dying disc can take hours: what it has found is kept every
// mapfile_save_interval. A save that fails is told once; the end tries
// again, and fails the check where it can't.
void save_as_it_goes(check_run& run)
{
    // Before any record, a save would only put a mapfile of nothing checked
    // in the place of the one there.
    if (run.mapfile == nullptr || run.saves_failed || run.records_seen == 0)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now < run.next_save)
        return;
    run.next_save = now + mapfile_save_interval;
    run.failures.image_size = cli::image_size_now(*run.image, run.stream_length);
    run.saves_failed = !gather_checked_blocks(run) || !save_mapfile(run, check_moment::running);
}

// The run's progress hook where a mapfile is saved as it goes: while reads
// are slow, the calling thread comes here, and to the consumer only once a
// batch is done.
void progress_and_saves(void* context, const engine::run_progress& done)
{
    check_run& run = *static_cast<check_run*>(context);
    if (run.shown != nullptr)
        run.shown(nullptr, done);
    save_as_it_goes(run);
}

bool check_batch(check_run& run, const engine::hashed_batch& batch)
{
    bool sized = false;
    run.batch_blocks.clear();
    for (std::size_t i = 0; i < batch.count; ++i) {
        const std::uint64_t index = batch.first_record + i;
        const std::uint8_t* record = batch.records + i * batch.record_size;
        const engine::block_entry entry = engine::block_entry_from_record(record);
        byte_range block;
        if (block_of(record, block)) {
            run.blocks_end = std::max(run.blocks_end, block.end);
            if (run.collect_coverage)
                run.batch_blocks.push_back(block);
        }
        engine::block_entry expected{};
        record_problem problem = record_problem::none;
        if (!find_problem(run, index, record, batch.statuses[i], batch.digests[i], problem,
                          expected))
            return false;
        if (problem == record_problem::past_end && !sized) {
            // A file may have shrunk since the start; a stream's length is
            // known once its end has been read.
            run.failures.image_size = cli::image_size_now(*run.image, batch.stream_length);
            sized = true;
        }
        if (problem == record_problem::none)
            continue;
        const int error = problem == record_problem::unreadable && batch.read_errors != nullptr
                              ? batch.read_errors[i]
                              : 0;
        note_failure(run.failures, index, problem, entry, expected, error);
        if (run.collect_ranges && marks_image_bytes(problem)) {
            const std::uint64_t start = engine::block_offset(entry);
            add_range(run.failing, start, start + engine::block_length(entry));
        }
    }
    add_blocks(run.covered, run.batch_blocks);
    run.stream_length = batch.stream_length;
    run.records_seen += batch.count;
    save_as_it_goes(run);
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
                                cli::shown_name(cli::image_name(options.image)).c_str(),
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
                            cli::shown_name(cli::image_name(options.image)).c_str());
        return;
    }
}

// What follows the failing records: a partial record, the summary, as lines
// or as JSON, with the whole image's digests and the DATs' verdict.
check_outcome summarize(check_run& run, const check_options& options,
                        const engine::image_digests& digests)
{
    failure_list& failures = run.failures;
    const auto records = static_cast<std::uint64_t>(run.hash_records);
    end_records(failures, records, static_cast<std::uint64_t>(run.hash_tail));
    check_summary summary;
    summary.image = failures.sink->image_as_given ? options.image : cli::image_name(options.image);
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
    if (digests.asked != 0)
        summary.digests = &digests;
    summary.digests_shown = options.digests;
    image_verdict verdict;
    if (!options.dats.empty()) {
        // The digests' length is the image's as they read it; without them,
        // its size now.
        const std::uint64_t size =
            engine::digests_known(digests)
                ? digests.bytes
                : static_cast<std::uint64_t>(std::max<std::int64_t>(failures.image_size, 0));
        verdict = judge_image(*run.dats, size, digests);
        summary.verdict = &verdict;
    }
    failures.sink->summary(failures, summary);
    if (!cli::flush_standard_output())
        return check_outcome::trouble;
    const bool digests_told = options.digests == 0 || engine::digests_known(digests);
    const bool dats_told = options.dats.empty() || image_matched(verdict);
    return summary.all_match && digests_told && dats_told ? check_outcome::all_match
                                                          : check_outcome::some_failed;
}

// A DAT or digests asked of what is no hash table, or with no image named:
// most likely an image meant to be checked alone.
void suggest_images_alone(const check_options& options)
{
    if (!options.dats.empty() || options.digests != 0) {
        cli::report_note(
            "to check an image with no hash table: quorvel-check --images [--dat=FILE] "
            "[--digests] IMAGE...");
    }
}

// Says why a file named as the hash table is not one.
void refuse_as_no_hash_table(const check_options& options, engine::record_file& hashes)
{
    const auto looked_at =
        std::min<std::uint64_t>(sniffed_records, static_cast<std::uint64_t>(hashes.record_count()));
    if (looked_at == 1) {
        cli::report_problem(
            "%s is not a hash table: its first record does not have the layout of one",
            cli::shown_name(options.hash_table).c_str());
    } else {
        cli::report_problem("%s is not a hash table: none of its first %" PRIu64
                            " records has the layout of one",
                            cli::shown_name(options.hash_table).c_str(), looked_at);
    }
    suggest_images_alone(options);
}

// The rest of run's state, from its options and files (run.options, dats,
// blocks, image and mapfile set), and the pipeline's settings for it.
engine::pipeline_settings start_run(check_run& run, engine::record_file& hashes)
{
    const check_options& options = *run.options;
    const platform::system_file& image = *run.image;
    const std::vector<dat::datafile>& dats = *run.dats;
    run.hash_records = hashes.record_count();
    run.hash_tail = hashes.size() % static_cast<std::int64_t>(engine::hash_record_size);
    run.collect_ranges = options.mapfile != nullptr;
    // For the summary's bytes in no block; a save of the mapfile before the
    // end gathers them from there on (gather_checked_blocks).
    run.collect_coverage = !options.quiet;
    run.failures.sink = options.json ? &json_answers : &line_answers;
    run.failures.image = cli::image_name(options.image);
    run.failures.given_image = options.image;
    run.failures.block_table = options.block_table;
    run.failures.list_all = options.list_all;
    run.failures.image_size = cli::image_size_now(image, -1);
    platform::file_kind image_kind = platform::file_kind::other;
    std::int64_t ignored_size = 0;
    if (!platform::describe_file(image, image_kind, ignored_size))
        image_kind = platform::file_kind::other;
    engine::pipeline_settings settings;
    settings.progress = cli::start_progress(options.common.progress, hashes, "");
    if (run.mapfile != nullptr) {
        run.next_save = std::chrono::steady_clock::now() + mapfile_save_interval;
        run.shown = settings.progress;
        settings.progress = progress_and_saves;
        settings.progress_context = &run;
    }
    // Records that fail like any other: the check goes on. But a folder
    // can't be read at all: its first block ends the check as trouble,
    // rather than every block failing alike.
    settings.past_end_stops = false;
    settings.read_failed_stops = image_kind == platform::file_kind::folder;
    settings.jobs = options.common.jobs;
    // The DATs need only the digests that their entries of the image's size
    // give; a pipe's size is known only at its end.
    settings.image_digests =
        options.digests | (dats.empty() ? 0 : digests_for_dats(dats, run.failures.image_size));
    return settings;
}

// After the run: what trouble ended it, or the mapfile and then the answer.
check_outcome finish_check(check_run& run, const engine::pipeline_result& result, bool& answered)
{
    const check_options& options = *run.options;
    if (result.end != engine::pipeline_end::finished) {
        report_pipeline_trouble(result, options);
        // What an interrupted check of a dying disc found is kept; one that
        // checked nothing leaves the mapfile there as it was.
        if (result.end == engine::pipeline_end::interrupted && run.mapfile != nullptr &&
            run.records_seen > 0 && gather_checked_blocks(run))
            (void)save_mapfile(run, check_moment::interrupted);
        return check_outcome::trouble;
    }
    // The mapfile first: whatever becomes of standard output (a reader gone,
    // a full disk), what the check found is kept.
    const bool saved = options.mapfile == nullptr || save_mapfile(run, check_moment::ended);
    // An interrupt during that save leaves the old mapfile, and the check
    // ends by it.
    if (!saved && platform::interrupt_requested())
        return check_outcome::trouble;
    if (saved && options.mapfile != nullptr)
        platform::release_broken_pipes();
    const check_outcome outcome = summarize(run, options, result.digests);
    answered = true;
    if (!saved)
        return check_outcome::trouble;
    return outcome == check_outcome::trouble && options.mapfile != nullptr
               ? check_outcome::mapfile_written_answer_lost
               : outcome;
}

// The check; answered is set once the summary has been given.
check_outcome check_against_table(const check_options& options, bool& answered)
{
    cli::set_quiet(options.quiet);
    // A reader that goes (| head) must not end a check before its mapfile
    // is written, nor leave its temporary file behind: its signal waits
    // until then.
    if (options.mapfile != nullptr)
        platform::hold_broken_pipes();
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
    // So is a broken DAT found: it is told with its line, and no image read.
    std::vector<dat::datafile> dats;
    if (!read_dats(options.dats, dats))
        return check_outcome::trouble;
    if (cli::open_image(options.image, image) != platform::open_status::opened) {
        cli::report_problem("could not open %s: %s",
                            cli::shown_name(cli::image_name(options.image)).c_str(),
                            platform::system_error_text(platform::last_system_error()).c_str());
        if (!options.image_named)
            suggest_images_alone(options);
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
        refuse_as_no_hash_table(options, hashes);
        return check_outcome::trouble;
    }

    check_run run;
    run.options = &options;
    run.dats = &dats;
    run.blocks = options.block_table != nullptr ? &blocks : nullptr;
    run.image = &image;
    run.mapfile = options.mapfile != nullptr ? &mapfile : nullptr;
    const engine::pipeline_settings settings = start_run(run, hashes);
    cli::report_debug_start(options.common);
    const engine::pipeline_result result =
        engine::hash_blocks(hashes, image, settings, [&](const engine::hashed_batch& batch) {
            return check_batch(run, batch);
        });
    run.failures.sink->flush(run.failures);
    cli::end_progress(result.end == engine::pipeline_end::finished, "quorvel-check");
    cli::report_debug_run(options.common, result);
    // The image's size once, for the summary, the JSON and the mapfile.
    run.failures.image_size = cli::image_size_now(image, result.stream_length);
    return finish_check(run, result, answered);
}

}  // namespace

check_outcome check_hash_table(const check_options& options)
{
    bool answered = false;
    const check_outcome outcome = check_against_table(options, answered);
    // A batch that collects the JSON lines of many checks misses none.
    if (outcome == check_outcome::trouble && !answered && options.json)
        cli::print_line("%s", json_trouble(options.image, cli::last_problem()).c_str());
    return outcome;
}

}  // namespace checker
