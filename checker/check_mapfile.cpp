#include "check_mapfile.h"

#include "cli/output_operand.h"
#include "cli/report.h"
#include "cli/shown_name.h"
#include "engine/file_replacement.h"
#include "platform/errors.h"
#include "platform/interrupts.h"
#include "quorvel_version.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace checker {

namespace {

// ddrescue's own layout of a block line.
void add_block(std::string& text, const map_range& range)
{
    char line[64];
    std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", range.start,
                  range.size, range.status);
    text += line;
}

void add_range(std::vector<map_range>& ranges, std::uint64_t start, std::uint64_t end, char status)
{
    if (end <= start)
        return;
    if (!ranges.empty() && ranges.back().status == status &&
        ranges.back().start + ranges.back().size == start) {
        ranges.back().size += end - start;
        return;
    }
    ranges.push_back({start, end - start, status});
}

// The bytes of [start, end) finished but for those of failing, from
// failing[next] on; next moves past those that end before end.
void add_good(std::vector<map_range>& ranges, std::uint64_t start, std::uint64_t end,
              const std::vector<byte_range>& failing, std::size_t& next)
{
    std::uint64_t at = start;
    while (next < failing.size() && failing[next].start < end) {
        const byte_range& bad = failing[next];
        add_range(ranges, at, std::max(at, bad.start), '+');
        at = std::max(at, std::min(bad.end, end));
        add_range(ranges, std::max(start, bad.start), at, '?');
        if (bad.end > end)
            break;
        ++next;
    }
    add_range(ranges, at, end, '+');
}

}  // namespace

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

std::vector<map_range> map_ranges(std::vector<byte_range>& failing,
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
    std::vector<map_range> ranges;
    std::size_t next = 0;
    std::uint64_t at = 0;
    for (const byte_range& good : moment == check_moment::ended ? everything : checked) {
        const std::uint64_t good_end = std::min(good.end, end);
        if (good_end <= std::max(at, good.start))
            continue;
        add_range(ranges, at, std::max(at, good.start), '?');
        add_good(ranges, std::max(at, good.start), good_end, failing, next);
        at = good_end;
    }
    add_range(ranges, at, end, '?');
    return ranges;
}

std::string mapfile_text(const std::vector<map_range>& ranges, const mapfile_extent& extent,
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
    text += "# current_pos  current_status  current_pass\n";
    // Where a fresh copying pass would start: at the first non-tried byte.
    const auto first_bad = std::find_if(ranges.begin(), ranges.end(),
                                        [](const map_range& range) { return range.status != '+'; });
    char status[64];
    std::snprintf(status, sizeof status, "0x%08" PRIX64 "     %c               1\n",
                  first_bad == ranges.end() ? std::uint64_t{0} : first_bad->start,
                  first_bad == ranges.end() ? '+' : '?');
    text += status;
    text += "#      pos        size  status\n";
    for (const map_range& range : ranges)
        add_block(text, range);
    return text;
}

namespace {

bool reported(const char* name, const engine::replacement_failure& failure)
{
    if (!engine::replacement_failed(failure))
        return true;
    if (failure.step == engine::replacement_step::target_changed) {
        cli::report_problem("%s became %s during the check and was not replaced; the mapfile is "
                            "left in %s",
                            cli::shown_name(name).c_str(), cli::output_kind_text(failure.found),
                            cli::shown_name(failure.kept_as).c_str());
    } else if (platform::is_interruption(failure.error)) {
        cli::report_problem("interrupted");
    } else {
        cli::report_problem("could not write %s: %s", cli::shown_name(name).c_str(),
                            platform::system_error_text(failure.error).c_str());
    }
    return false;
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
    if (!engine::replacement_failed(failure))
        failure = engine::finish_replacement(mapfile);
    // An interrupt up to the rename leaves the old mapfile, as it leaves
    // final.dat; but the save of an interrupted check is made for it, and a
    // save as the check goes gives way to that one without a word.
    const bool interrupted = moment != check_moment::interrupted && platform::interrupt_requested();
    if (engine::replacement_failed(failure) || interrupted) {
        engine::abandon_replacement(mapfile);
        if (interrupted && moment == check_moment::running)
            return false;
        if (interrupted)
            cli::report_problem("interrupted");
        return interrupted ? false : reported(name, failure);
    }
    const cli::output_operand operand{name, "the mapfile", {}, replaces};
    cli::file_content found;
    const cli::replace_check check = cli::look_before_replacing(operand, mapfile.target, found);
    if (check != cli::replace_check::allowed) {
        const std::string kept = engine::keep_replacement(mapfile);
        cli::report_problem(
            "%s %s during the check and was not replaced; the mapfile is left in %s",
            cli::shown_name(name).c_str(), cli::describe_found(check, found).c_str(),
            cli::shown_name(kept).c_str());
        return false;
    }
    return reported(name, engine::commit_replacement(mapfile));
}

}  // namespace checker
