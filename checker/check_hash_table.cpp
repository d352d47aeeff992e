#include "check_hash_table.h"

#include "block_coverage.h"
#include "check_dat.h"
#include "check_mapfile.h"
#include "check_opening.h"
#include "check_report.h"
#include "cli/debug.h"
#include "cli/image_operand.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "cli/shown_name.h"
#include "engine/image_size.h"
#include "engine/pipeline.h"
#include "engine/records.h"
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

// What a check against a hash table opens. The image is the first member,
// and so the last to go: what is left of a pipe is drained once every other
// file is closed. The others follow in the order they are opened.
struct table_check_files {
    explicit table_check_files(const char* image_name) : image(image_name) {}

    checked_image image;
    engine::record_file hashes;
    engine::file_replacement mapfile;  // --mapfile's temporary file
    std::vector<dat::datafile> dats;
    engine::record_file blocks;  // --table
};

// What the check has found of the image's bytes.
struct image_coverage {
    std::uint64_t blocks_end = 0;  // where the last block of a hash record ends
    // The bytes of the image in any block, for the bytes that no block
    // checks: gathered where a summary is printed, or once a mapfile has
    // been saved before the end (gather_checked_blocks).
    bool gathering = false;
    block_coverage covered;
    std::vector<byte_range> batch_blocks;  // of the batch in hand, for covered
    // --mapfile: the blocks that failed in the image, what grows with the
    // failures alone.
    bool keeps_failing = false;
    range_union failing;
};

// --mapfile, saved as the check goes (save_as_it_goes).
struct mapfile_saves {
    engine::file_replacement* mapfile = nullptr;  // null without --mapfile
    std::chrono::steady_clock::time_point next;
    bool failed = false;                 // reported once; the end tries again
    cli::progress_hook shown = nullptr;  // the progress line's, which the saves go beside
};

struct check_run {
    const check_options* options = nullptr;
    table_check_files* files = nullptr;
    std::int64_t hash_records = 0;  // whole records of the hash table
    std::int64_t hash_tail = 0;     // bytes after them
    // The answer's: the sink's state, the failures counted and the image's
    // size as it was last told.
    failure_list failures;
    image_coverage coverage;
    mapfile_saves saves;
    std::int64_t stream_length = -1;  // as the last batch told it
    std::uint64_t records_seen = 0;   // handed over so far
};

// The opening.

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

// Opens every file the check reads and the mapfile's temporary file, each
// told where it fails: the hash table, the mapfile, the DATs, the image, the
// block table; then the SHA-1 library and a look at whether the hash table
// is one.
bool open_table_check(const check_options& options, table_check_files& files)
{
    if (!open_table_file(options.hash_table, files.hashes))
        return false;
    // Tried before the image is opened or waited for: a FIFO's writer may
    // come hours later.
    if (options.mapfile != nullptr &&
        !start_mapfile(options.mapfile, options.mapfile_target, files.mapfile))
        return false;
    // So is a broken DAT found: it is told with its line, and no image read.
    if (!read_dats(options.dats, files.dats))
        return false;
    if (!open_checked_image(files.image, options.digests, files.dats)) {
        report_unopened(files.image);
        if (!options.image_named)
            suggest_images_alone(options);
        return false;
    }
    if (options.block_table != nullptr && !open_table_file(options.block_table, files.blocks))
        return false;
    if (!start_sha1())
        return false;
    if (!looks_like_a_hash_table(files.hashes)) {
        refuse_as_no_hash_table(options, files.hashes);
        return false;
    }
    return true;
}

// The run: each batch of records checked against its blocks (check_batch),
// what the check found of the image's bytes kept (image_coverage), and the
// mapfile saved as it goes (mapfile_saves).

// What is wrong with a whole record, the first problem found in this order.
// expected gets the block table's entry where there is one. Gives false
// where the block table could not be read: the check can't go on.
bool find_problem(const check_run& run, std::uint64_t index, const std::uint8_t* record,
                  engine::block_status status, const engine::block_digest& digest,
                  record_problem& problem, engine::block_entry& expected)
{
    problem = record_problem::none;
    if (!engine::has_hash_record_layout(record)) {
        problem = record_problem::not_a_hash_record;
        return true;
    }
    engine::record_file* blocks =
        run.options->block_table != nullptr ? &run.files->blocks : nullptr;
    if (blocks != nullptr && index < static_cast<std::uint64_t>(blocks->record_count())) {
        std::span<const std::uint8_t> records;
        const engine::record_read got = engine::read_records(*blocks, index, records);
        if (got.status != engine::record_read_status::complete) {
            report_table_trouble(got, blocks->name());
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

// A record's block, among the bytes the blocks cover.
void cover_block(image_coverage& coverage, const std::uint8_t* record)
{
    byte_range block;
    if (!block_of(record, block))
        return;
    coverage.blocks_end = std::max(coverage.blocks_end, block.end);
    if (coverage.gathering)
        coverage.batch_blocks.push_back(block);
}

// A failing record's block, among the bytes that failed, where its failure
// marks them.
void mark_failing(image_coverage& coverage, record_problem problem,
                  const engine::block_entry& entry)
{
    if (!coverage.keeps_failing || !marks_image_bytes(problem))
        return;
    const std::uint64_t start = engine::block_offset(entry);
    add_range(coverage.failing, start, start + engine::block_length(entry));
}

mapfile_extent extent_of(const check_run& run)
{
    mapfile_extent extent;
    extent.blocks_end = run.coverage.blocks_end;
    extent.size_known = run.failures.image_size >= 0;
    extent.image_size = extent.size_known ? static_cast<std::uint64_t>(run.failures.image_size) : 0;
    return extent;
}

// Writes the mapfile of what the check has found so far (moment running or
// interrupted), or of all it found (ended).
bool save_mapfile(check_run& run, check_moment moment)
{
    const check_options& options = *run.options;
    image_coverage& coverage = run.coverage;
    settle(coverage.failing);
    std::vector<byte_range> failing = coverage.failing.merged;
    std::vector<byte_range> checked;
    if (moment != check_moment::ended)
        checked = covered_ranges(coverage.covered);
    const mapfile_extent extent = extent_of(run);
    const std::string text = mapfile_text(map_ranges(failing, checked, extent, moment), extent,
                                          moment, options.command_line);
    const cli::content_kind replaces =
        options.force ? cli::content_kind::data : cli::content_kind::mapfile;
    return write_mapfile(options.mapfile, run.files->mapfile, text, replaces, moment);
}

// The blocks of the records checked so far, which a save before the end
// vouches for: from the first such save on, the check gathers them as it
// goes; the first reads those before it from the hash table again, so that
// a check that ends sooner (-q) never pays for them.
bool gather_checked_blocks(check_run& run)
{
    image_coverage& coverage = run.coverage;
    if (coverage.gathering)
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
                add_block(coverage.covered, block.start, block.end);
        }
    }
    coverage.gathering = true;
    return true;
}

// A check of a dying disc can take hours: what it has found is kept every
// mapfile_save_interval. A save that fails is told once; the end tries
// again, and fails the check where it can't.
void save_as_it_goes(check_run& run)
{
    mapfile_saves& saves = run.saves;
    // Before any record, a save would only put a mapfile of nothing checked
    // in the place of the one there.
    if (saves.mapfile == nullptr || saves.failed || run.records_seen == 0)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now < saves.next)
        return;
    saves.next = now + mapfile_save_interval;
    run.failures.image_size = engine::image_size_now(run.files->image.file, run.stream_length);
    saves.failed = !gather_checked_blocks(run) || !save_mapfile(run, check_moment::running);
}

// The run's progress hook where a mapfile is saved as it goes: while reads
// are slow, the calling thread comes here, and to the consumer only once a
// batch is done.
void progress_and_saves(void* context, const engine::run_progress& done)
{
    check_run& run = *static_cast<check_run*>(context);
    if (run.saves.shown != nullptr)
        run.saves.shown(nullptr, done);
    save_as_it_goes(run);
}

bool check_batch(check_run& run, const engine::hashed_batch& batch)
{
    bool sized = false;
    run.coverage.batch_blocks.clear();
    for (std::size_t i = 0; i < batch.count; ++i) {
        const std::uint64_t index = batch.first_record + i;
        const std::uint8_t* record = batch.records + i * batch.record_size;
        cover_block(run.coverage, record);
        engine::block_entry expected{};
        record_problem problem = record_problem::none;
        if (!find_problem(run, index, record, batch.statuses[i], batch.digests[i], problem,
                          expected))
            return false;
        if (problem == record_problem::past_end && !sized) {
            // A file may have shrunk since the start; a stream's length is
            // known once its end has been read.
            run.failures.image_size =
                engine::image_size_now(run.files->image.file, batch.stream_length);
            sized = true;
        }
        if (problem == record_problem::none)
            continue;
        const int error = problem == record_problem::unreadable && batch.read_errors != nullptr
                              ? batch.read_errors[i]
                              : 0;
        const engine::block_entry entry = engine::block_entry_from_record(record);
        note_failure(run.failures, index, problem, entry, expected, error);
        mark_failing(run.coverage, problem, entry);
    }
    add_blocks(run.coverage.covered, run.coverage.batch_blocks);
    run.stream_length = batch.stream_length;
    run.records_seen += batch.count;
    save_as_it_goes(run);
    return true;
}

// The run's state, from its options and the files opened.
void start_run(check_run& run, const check_options& options, table_check_files& files)
{
    run.options = &options;
    run.files = &files;
    run.hash_records = files.hashes.record_count();
    run.hash_tail = files.hashes.size() % static_cast<std::int64_t>(engine::hash_record_size);
    run.coverage.keeps_failing = options.mapfile != nullptr;
    // For the summary's bytes in no block; a save of the mapfile before the
    // end gathers them from there on (gather_checked_blocks).
    run.coverage.gathering = !options.quiet;
    run.coverage.covered.expected_blocks = static_cast<std::uint64_t>(run.hash_records);
    run.coverage.covered.jobs = options.common.jobs;
    run.failures.sink = &answer_sink_for(options);
    run.failures.image = options.image;
    run.failures.block_table = options.block_table;
    run.failures.list_all = options.list_all;
    run.failures.image_size = files.image.look.size;
    run.saves.mapfile = options.mapfile != nullptr ? &files.mapfile : nullptr;
}

// The pipeline's settings for the run: its progress line, with the saves of
// the mapfile beside it, and what it hands over.
engine::pipeline_settings run_settings(check_run& run)
{
    const check_options& options = *run.options;
    engine::pipeline_settings settings;
    settings.progress = cli::start_progress(options.common.progress, run.files->hashes, "");
    if (run.saves.mapfile != nullptr) {
        run.saves.next = std::chrono::steady_clock::now() + mapfile_save_interval;
        run.saves.shown = settings.progress;
        settings.progress = progress_and_saves;
        settings.progress_context = &run;
    }
    // Records that fail like any other: the check goes on. But a folder
    // can't be read at all: its first block ends the check as trouble,
    // rather than every block failing alike.
    settings.past_end_stops = false;
    settings.read_failed_stops = is_folder(run.files->image);
    settings.jobs = options.common.jobs;
    settings.image_digests = run.files->image.digests;
    return settings;
}

// Every record checked against its block; then what the sink held back,
// the end of the progress line, and the image's size once, for the summary,
// the JSON and the mapfile.
engine::pipeline_result run_check(check_run& run)
{
    const check_options& options = *run.options;
    const engine::pipeline_settings settings = run_settings(run);
    cli::report_debug_start(options.common);
    const engine::pipeline_result result = engine::hash_blocks(
        run.files->hashes, run.files->image.file, settings,
        [&](const engine::hashed_batch& batch) { return check_batch(run, batch); });
    run.failures.sink->flush(run.failures);
    cli::end_progress(result.end == engine::pipeline_end::finished, "quorvel-check");
    cli::report_debug_run(options.common, result);
    run.failures.image_size = engine::image_size_now(run.files->image.file, result.stream_length);
    return result;
}

// The answer.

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
                                cli::shown_image_name(options.image).c_str(),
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
                            cli::shown_image_name(options.image).c_str());
        return;
    }
}

// The summary of the records, and the image's name and size.
check_summary records_summary(check_run& run)
{
    const check_options& options = *run.options;
    const failure_list& failures = run.failures;
    check_summary summary;
    summary.hash_table = options.hash_table;
    summary.hash_table_named = options.hash_table_named;
    summary.block_table = options.block_table;
    summary.records = static_cast<std::uint64_t>(run.hash_records);
    summary.checked = summary.records + (run.hash_tail != 0 ? 1 : 0);
    summary.failed = failures.failed;
    summary.counts = failures.counts;
    summary.block_table_records =
        options.block_table != nullptr ? run.files->blocks.record_count() : -1;
    summary.whole.image = options.image;
    summary.whole.size = failures.image_size;
    if (summary.whole.size > 0) {
        const auto size = static_cast<std::uint64_t>(summary.whole.size);
        if (size > run.coverage.blocks_end)
            summary.bytes_beyond_blocks = size - run.coverage.blocks_end;
        summary.bytes_in_no_block = size - covered_below(run.coverage.covered, size);
    }
    summary.all_match =
        summary.checked > 0 && summary.failed == 0 && !record_counts_differ(summary);
    return summary;
}

// What follows the failing records: a partial record, the summary, as lines
// or as JSON, with the whole image's digests and the DATs' verdict.
check_outcome answer_check(check_run& run, const engine::image_digests& digests)
{
    const check_options& options = *run.options;
    failure_list& failures = run.failures;
    end_records(failures, static_cast<std::uint64_t>(run.hash_records),
                static_cast<std::uint64_t>(run.hash_tail));
    check_summary summary = records_summary(run);
    if (digests.asked != 0)
        summary.whole.digests = &digests;
    summary.whole.digests_shown = options.digests;
    image_verdict verdict;
    if (!options.dats.empty()) {
        verdict = judge_whole_image(run.files->dats, failures.image_size, digests);
        summary.whole.verdict = &verdict;
    }
    failures.sink->summary(failures, summary);
    if (!cli::flush_standard_output())
        return check_outcome::trouble;
    const bool digests_told = options.digests == 0 || engine::digests_known(digests);
    const bool dats_told = options.dats.empty() || image_matched(verdict);
    return summary.all_match && digests_told && dats_told ? check_outcome::all_match
                                                          : check_outcome::some_failed;
}

// After the run: what trouble ended it, or the mapfile and then the answer.
check_outcome finish_check(check_run& run, const engine::pipeline_result& result, bool& answered)
{
    const check_options& options = *run.options;
    if (result.end != engine::pipeline_end::finished) {
        report_pipeline_trouble(result, options);
        // What an interrupted check of a dying disc found is kept; one that
        // checked nothing leaves the mapfile there as it was.
        if (result.end == engine::pipeline_end::interrupted && run.saves.mapfile != nullptr &&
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
    const check_outcome outcome = answer_check(run, result.digests);
    answered = true;
    if (!saved)
        return check_outcome::trouble;
    return outcome == check_outcome::trouble && options.mapfile != nullptr
               ? check_outcome::mapfile_written_answer_lost
               : outcome;
}

// The check: its opening, its run and its answer; answered is set once the
// summary has been given.
check_outcome check_against_table(const check_options& options, bool& answered)
{
    cli::set_quiet(options.quiet);
    // A reader that goes (| head) must not end a check before its mapfile
    // is written, nor leave its temporary file behind: its signal waits
    // until then.
    if (options.mapfile != nullptr)
        platform::hold_broken_pipes();
    table_check_files files{options.image};
    if (!open_table_check(options, files))
        return check_outcome::trouble;
    check_run run;
    start_run(run, options, files);
    const engine::pipeline_result result = run_check(run);
    return finish_check(run, result, answered);
}

}  // namespace

check_outcome check_hash_table(const check_options& options)
{
    bool answered = false;
    const check_outcome outcome = check_against_table(options, answered);
    // A batch that collects the JSON lines of many checks misses none.
    if (outcome == check_outcome::trouble && !answered) {
        answer_sink_for(options).trouble(standard_output_lines(), options.image,
                                         cli::last_problem());
    }
    return outcome;
}

}  // namespace checker
