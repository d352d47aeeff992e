/*
 * Builds a hash table from a block table and a disc image. accept_hash_table_output has to run
 * first, since it fills in output_target and replaces, which the later steps use to create the new
 * file and put it in place. build_hash_table then opens the table and the image, readies SHA-1 and
 * calls hash_into_output, where the engine's pipeline hands back batches of records with their
 * digests to be appended to the output. That output replaces the old one only after the pipeline
 * has finished, so an early end leaves the existing file alone. Whole-image digests, where asked
 * for, are printed last.
 */
#include "build_hash_table.h"

#include "build_output.h"
#include "build_report.h"
#include "cli/debug.h"
#include "cli/digest_lines.h"
#include "cli/image_operand.h"
#include "cli/output_operand.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "cli/shown_name.h"
#include "engine/pipeline.h"
#include "engine/records.h"
#include "engine/sha1.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/files.h"

#include <cinttypes>
#include <cstdint>

namespace builder {

namespace {

// Gives true only with the table open. Otherwise it has already printed why, so the caller just
// returns its failure.
bool open_table(const char* name, engine::record_file& table)
{
    switch (engine::open_record_file(name, table)) {
    case engine::record_open_status::opened:
        return true;
    case engine::record_open_status::unusable:
    case engine::record_open_status::failed:
        // The line on standard output stays as scripts know it; why goes
        // to standard error.
        cli::print_error_line("Please check your %s file!", cli::shown_name(name).c_str());
        // An open error of 0 means that no system call failed: the name was refused for what it
        // is, so there is no system text to show.
        report_reason(name, table.open_error() == 0
                                ? "not a regular file"
                                : platform::system_error_text(table.open_error()).c_str());
        return false;
    case engine::record_open_status::out_of_memory:
        cli::print_error_line("Not enough memory for the buffer of %s",
                              cli::shown_name(name).c_str());
        return false;
    }
    return false;
}

// Words the failure of a single block, naming its record. Only a failed read carries a system
// error number worth showing; a record past the end is told by its place and the image's name
// alone.
void report_block_failure(const engine::pipeline_result& result, const char* given_image)
{
    const std::string record = cli::describe_record(result.record, result.entry);
    const std::string image = cli::shown_image_name(given_image);
    switch (result.status) {
    case engine::block_status::past_end:
        cli::print_error_line("Record %s reaches past the end of %s", record.c_str(),
                              image.c_str());
        return;
    case engine::block_status::read_failed:
        cli::print_error_line("Could not read record %s from %s: %s", record.c_str(), image.c_str(),
                              platform::system_error_text(result.error_number).c_str());
        return;
    case engine::block_status::sha1_failed:
    case engine::block_status::hashed:
        cli::print_error_line("SHA-1 failed for record %" PRIu64, result.record);
        return;
    }
}

// Prints the line for a run that ended early, unless the consumer already did.
void report_pipeline_end(const engine::pipeline_result& result, const hash_table_files& files)
{
    switch (result.end) {
    case engine::pipeline_end::finished:
    case engine::pipeline_end::stopped_by_consumer:
        return;
    case engine::pipeline_end::interrupted:
        report_interrupt(files.output);
        return;
    case engine::pipeline_end::out_of_memory:
        cli::print_error_line("Not enough memory to hash the blocks of %s",
                              cli::shown_image_name(files.image).c_str());
        return;
    case engine::pipeline_end::block_failed:
        report_block_failure(result, files.image);
        return;
    case engine::pipeline_end::table_failed:
        cli::print_error_line(
            "%s", cli::describe_table_failure(result.table, files.table, "run", true).c_str());
        return;
    }
}

// Appends one hash record for each entry of the batch, in batch order. Records lie record_size
// bytes apart, so with a record_size of 8 the record at i = 3 starts at byte 24, and its digest is
// digests[3]. Giving false makes the pipeline's consumer fail, which ends the run.
bool write_hash_records(output_file& output, const engine::hashed_batch& batch)
{
    for (std::size_t i = 0; i < batch.count; ++i) {
        const engine::block_entry entry =
            engine::block_entry_from_record(batch.records + i * batch.record_size);
        if (!append_hash_record(output, engine::lay_out_hash_record(entry, batch.digests[i])))
            return false;
    }
    return true;
}

// Hashes every block into a new hash table and puts it in place.
bool hash_into_output(engine::record_file& table, const platform::system_file& image,
                      const hash_table_files& files, const cli::common_settings& common,
                      engine::pipeline_result& result, bool& target_changed)
{
    output_file output;
    if (!create_output_file(files.output, files.output_target, output))
        return false;

    engine::pipeline_settings settings;
    // On a terminal, standard output left "Open ISO" on the line.
    settings.progress = cli::start_progress(
        common.progress, table,
        platform::is_terminal(platform::standard_stream::output) ? "Open ISO" : "");
    settings.kept_record_bytes = engine::block_entry{}.size();  // all a hash record needs of it
    settings.jobs = common.jobs;
    settings.image_digests = files.digests;
    // The result is stored before its end is looked at, because the caller passes it to the debug
    // report and takes the image's digests from it, whether or not the run succeeded.
    result = engine::hash_blocks(table, image, settings, [&](const engine::hashed_batch& batch) {
        return write_hash_records(output, batch);
    });
    // Returning here skips the commit, so a hash table made of only some of the blocks never takes
    // the place of the existing one.
    if (result.end != engine::pipeline_end::finished) {
        report_pipeline_end(result, files);
        return false;
    }

    // The rename is the commit: from there on the run has succeeded.
    const bool replaced = commit_output_file(output, files.replaces);
    // Copied out because output is gone once this function returns. The caller needs it to tell a
    // target that changed during the run from other failures.
    target_changed = output.target_changed;
    return replaced;
}

}  // namespace

// The image and the block table are given as inputs so that the output can be checked against
// them. On success files holds both the kind of content that may be replaced and the resolved
// target.
bool accept_hash_table_output(hash_table_files& files, bool only_hash_tables)
{
    const cli::input_file inputs[] = {cli::image_input(files.image),
                                      {files.table, "the block table"}};
    files.replaces = only_hash_tables ? cli::content_kind::hash_table : cli::content_kind::data;
    cli::output_operand output{files.output, "the hash table", inputs};
    output.replaces = files.replaces;
    return cli::check_output_operand(output, files.output_target);
}

build_outcome build_hash_table(const hash_table_files& files, const cli::common_settings& common)
{
    platform::system_file image;
    // Declared after image, so it is destroyed before it: the pointer it is given below stays
    // valid for as long as the drain exists, on every return path.
    cli::image_drain drain{files.image};
    engine::record_file table;
    if (!open_table(files.table, table))
        return build_outcome::failed;
    print_table_size(table.size(), table.record_count());

    if (cli::open_image(files.image, image) != platform::open_status::opened) {
        cli::print_error_line("Please check your %s file! It can't be opened: %s",
                              cli::shown_image_name(files.image).c_str(),
                              platform::system_error_text(platform::last_system_error()).c_str());
        return build_outcome::failed;
    }
    // Set only once the image is open; on the earlier returns the drain has no file to work on.
    drain.opened = &image;
    print_open_iso();
    // Shown now rather than at the end of a long run; a console that can't be
    // written fails the run before any work, since what it printed was lost.
    if (!cli::flush_standard_output())
        return build_outcome::failed;
    if (!engine::prepare_sha1()) {
        cli::print_error_line("Could not start the SHA-1 library");
        return build_outcome::failed;
    }
    cli::report_debug_start(common);
    engine::pipeline_result result;
    bool target_changed = false;
    // target_changed stays false unless the run gets as far as the commit, so a failure in hashing
    // gives the outcome failed.
    const bool built = hash_into_output(table, image, files, common, result, target_changed);
    cli::end_progress(built, "quorvel");
    cli::report_debug_run(common, result);
    if (!built)
        return target_changed ? build_outcome::target_changed : build_outcome::failed;
    // A table where a record was mistyped or cut short: the empty hash table
    // vouches for nothing.
    if (table.record_count() == 0) {
        cli::report_note("%s holds no records: %s holds none either",
                         cli::shown_name(files.table).c_str(),
                         cli::shown_name(files.output).c_str());
    }
    // Without digests asked for, the run ends here and "Open ISO" stays the last text on standard
    // output, with no line end.
    if (files.digests == 0)
        return build_outcome::written;
    // After "Open ISO", which ends no line.
    cli::print_text("\n");
    for (const std::string& line : cli::digest_lines(result.digests, files.digests, files.image))
        cli::print_line("%s", line.c_str());
    // The hash table is already in place by now, so unknown digests don't make the run a failure;
    // they only change the outcome from written (0) to written_not_all_told (3).
    return engine::digests_known(result.digests) ? build_outcome::written
                                                 : build_outcome::written_not_all_told;
}

}  // namespace builder
