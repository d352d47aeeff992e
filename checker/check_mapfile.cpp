#include "check_mapfile.h"

#include "cli/mapfile.h"
#include "cli/output_operand.h"
#include "cli/report.h"
#include "engine/file_replacement.h"
#include "platform/interrupts.h"
#include "quorvel_version.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace checker {

namespace {

// The bytes of [start, end) finished but for those of failing, from
// failing[next] on; next moves past those that end before end.
void add_good(std::vector<cli::map_range>& ranges, std::uint64_t start, std::uint64_t end,
              const std::vector<byte_range>& failing, std::size_t& next)
{
    std::uint64_t at = start;
    while (next < failing.size() && failing[next].start < end) {
        const byte_range& bad = failing[next];
        cli::add_map_range(ranges, at, std::max(at, bad.start), cli::map_finished);
        at = std::max(at, std::min(bad.end, end));
        cli::add_map_range(ranges, std::max(start, bad.start), at, cli::map_non_tried);
        if (bad.end > end)
            break;
        ++next;
    }
    cli::add_map_range(ranges, at, end, cli::map_finished);
}

}  // namespace

// past_end counts although its bytes can lie beyond the image; map_ranges extends the map to take
// them in.
bool marks_image_bytes(record_problem problem)
{
    switch (problem) {
    case record_problem::past_end:
    case record_problem::unreadable:
    case record_problem::digest_differs:
        return true;
    case record_problem::none:
    case record_problem::not_a_hash_record:
    case record_problem::entry_differs:
    case record_problem::partial_record:
        break;
    }
    return false;
}

std::vector<cli::map_range> map_ranges(std::vector<byte_range>& failing,
                                       const std::vector<byte_range>& checked,
                                       const mapfile_extent& extent, check_moment moment)
{
    merge_ranges(failing);
    const std::uint64_t failing_end = failing.empty() ? 0 : failing.back().end;
    const std::uint64_t end =
        std::max(extent.size_known ? extent.image_size : extent.blocks_end, failing_end);
    if (extent.size_known && extent.image_size < end) {
        // Bytes the image lacks: none of them is there to be finished.
        failing.push_back({extent.image_size, end});
        merge_ranges(failing);
    }
    // Only what was checked and did not fail is finished: after a check
    // that ended, every byte counts as checked.
    const std::vector<byte_range> everything{{0, end}};
    std::vector<cli::map_range> ranges;
    std::size_t next = 0;
    std::uint64_t at = 0;
    for (const byte_range& good : moment == check_moment::ended ? everything : checked) {
        const std::uint64_t good_end = std::min(good.end, end);
        if (good_end <= std::max(at, good.start))
            continue;
        cli::add_map_range(ranges, at, std::max(at, good.start), cli::map_non_tried);
        add_good(ranges, std::max(at, good.start), good_end, failing, next);
        at = good_end;
    }
    cli::add_map_range(ranges, at, end, cli::map_non_tried);
    return ranges;
}

std::string mapfile_text(const std::vector<cli::map_range>& ranges, const mapfile_extent& extent,
                         check_moment moment, const std::string& command_line)
{
    const std::uint64_t end = ranges.empty() ? 0 : ranges.back().start + ranges.back().size;
    std::string shown = command_line;
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    }
    std::string text = "# Mapfile. Created by quorvel-check (quorvel) " QUORVEL_VERSION "\n"
                       "# Command line: " +
                       shown + "\n";
    char covers[200];
    if (!extent.size_known) {
        std::snprintf(covers, sizeof covers,
                      "# Covers the image up to the end of the last block%s, at byte %" PRIu64
                      ": the size of the image could not be told.\n",
                      moment == check_moment::ended ? "" : " checked", end);
    } else if (end == extent.image_size) {
        std::snprintf(covers, sizeof covers, "# Covers the image's size, %" PRIu64 " bytes.\n",
                      end);
    } else {
        std::snprintf(covers, sizeof covers,
                      "# Covers the image's %" PRIu64
                      " bytes and on to the end of the last block past them, at byte %" PRIu64
                      ".\n",
                      extent.image_size, end);
    }
    text += covers;
    switch (moment) {
    case check_moment::ended:
        text += "# Non-tried: the bytes of the blocks that failed, and those the image lacks.\n";
        break;
    case check_moment::running:
        text += "# Cut short: saved while the check went on. Non-tried: the bytes of the blocks "
                "that failed, those the image lacks, and all not yet checked.\n";
        break;
    case check_moment::interrupted:
        text += "# Cut short: the check was interrupted. Non-tried: the bytes of the blocks that "
                "failed, those the image lacks, and all it did not check.\n";
        break;
    }
    return cli::lay_out_mapfile(text, ranges);
}

namespace {

// The line of a save that failed; an interrupt's is the check's own.
bool reported(const char* name, const engine::replacement_failure& failure)
{
    if (failure.step == engine::replacement_step::interrupted) {
        cli::report_problem("interrupted");
    } else if (engine::replacement_failed(failure)) {
        const cli::replaced_output named{name, "the mapfile", "check"};
        cli::report_problem("%s", cli::describe_replacement_failure(failure, named).c_str());
    }
    return !engine::replacement_failed(failure);
}

}  // namespace

bool start_mapfile(const char* name, const std::string& target, engine::file_replacement& mapfile)
{
    return reported(name, engine::start_replacement(target, mapfile));
}

bool write_mapfile(const char* name, engine::file_replacement& mapfile, const std::string& text,
                   cli::content_kind replaces, check_moment moment)
{
    // Every save writes a temporary file of its own from its start: one that
    // a save before used (renamed, or left part-written by a full disk) is
    // never appended to.
    if (mapfile.written != 0 || !mapfile.file.is_open())
        engine::abandon_replacement(mapfile);
    engine::replacement_failure failure;
    if (mapfile.temporary_name.empty()) {
        const std::string target = mapfile.target;
        failure = engine::start_replacement(target, mapfile);
    }
    if (!engine::replacement_failed(failure)) {
        failure = engine::write_replacement(
            mapfile, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    if (!engine::replacement_failed(failure)) {
        engine::commit_rules rules;
        // The save of an interrupted check is made for the interrupt.
        rules.interrupt_keeps_target = moment != check_moment::interrupted;
        rules.check_content = cli::content_check(replaces);
        failure = engine::commit_replacement(mapfile, rules);
    }
    if (!engine::replacement_failed(failure))
        return true;
    engine::abandon_replacement(mapfile);
    // A save that an interrupt came during failed by it, whatever step it
    // was at (but a target that changed is told, with the file kept beside
    // it); one as the check goes gives way, without a word, to the save of
    // the interrupted check.
    if (failure.step != engine::replacement_step::target_changed &&
        moment != check_moment::interrupted && platform::interrupt_requested()) {
        if (moment == check_moment::running)
            return false;
        failure.step = engine::replacement_step::interrupted;
    }
    return reported(name, failure);
}

}  // namespace checker
