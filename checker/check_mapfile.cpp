#include "check_mapfile.h"

#include "cli/report.h"
#include "engine/file_replacement.h"
#include "platform/errors.h"
#include "platform/interrupts.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace checker {

namespace {

// The ranges sorted and every overlapping or adjacent pair joined: the
// union, as few ranges as it takes.
void merge_ranges(std::vector<byte_range>& ranges)
{
    std::erase_if(ranges, [](const byte_range& range) { return range.start >= range.end; });
    std::sort(ranges.begin(), ranges.end(),
              [](const byte_range& a, const byte_range& b) { return a.start < b.start; });
    std::size_t kept = 0;
    for (const byte_range& range : ranges) {
        if (kept > 0 && range.start <= ranges[kept - 1].end) {
            ranges[kept - 1].end = std::max(ranges[kept - 1].end, range.end);
        } else {
            ranges[kept++] = range;
        }
    }
    ranges.resize(kept);
}

// ddrescue's own layout of a block line.
void add_block(std::string& text, std::uint64_t start, std::uint64_t size, char status)
{
    char line[64];
    std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", start, size, status);
    text += line;
}

}  // namespace

std::string mapfile_text(std::vector<byte_range>& failing, const mapfile_extent& extent,
                         const std::string& command_line)
{
    merge_ranges(failing);
    const std::uint64_t failing_end = failing.empty() ? 0 : failing.back().end;
    std::uint64_t end =
        std::max(extent.size_known ? extent.image_size : extent.blocks_end, failing_end);
    if (extent.size_known && extent.image_size < end) {
        // Bytes the image lacks: none of them is there to be finished.
        failing.push_back({extent.image_size, end});
        merge_ranges(failing);
    }

    std::string shown = command_line;
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    }
    std::string text = "# Mapfile. Created by quorvel-check (quorvel) " QUORVEL_VERSION "\n"
                       "# Command line: " +
                       shown + "\n";
    text += extent.size_known ? "# Covers the image's size.\n"
                              : "# Covers the image up to the end of the last block: the size of "
                                "the image could not be told.\n";
    text += "# Non-tried: the bytes of the blocks that failed, and those the image lacks.\n"
            "# current_pos  current_status  current_pass\n";
    // Where a fresh copying pass would start: at the first non-tried byte.
    char status[64];
    std::snprintf(status, sizeof status, "0x%08" PRIX64 "     %c               1\n",
                  failing.empty() ? std::uint64_t{0} : failing.front().start,
                  failing.empty() ? '+' : '?');
    text += status;
    text += "#      pos        size  status\n";
    std::uint64_t at = 0;
    for (const byte_range& range : failing) {
        if (range.start > at)
            add_block(text, at, range.start - at, '+');
        add_block(text, range.start, range.end - range.start, '?');
        at = range.end;
    }
    if (at < end)
        add_block(text, at, end - at, '+');
    return text;
}

bool write_mapfile(const char* name, const std::string& target, const std::string& text)
{
    engine::file_replacement mapfile;
    engine::replacement_failure failure = engine::start_replacement(target, mapfile);
    if (!engine::replacement_failed(failure)) {
        failure = engine::write_replacement(
            mapfile, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    if (!engine::replacement_failed(failure))
        failure = engine::finish_replacement(mapfile);
    if (!engine::replacement_failed(failure)) {
        // An interrupt up to the rename leaves the old mapfile, as it leaves
        // final.dat.
        if (platform::interrupt_requested()) {
            cli::report_problem("interrupted");
            return false;
        }
        failure = engine::commit_replacement(mapfile);
    }
    if (!engine::replacement_failed(failure))
        return true;
    if (platform::is_interruption(failure.error)) {
        cli::report_problem("interrupted");
    } else {
        cli::report_problem("could not write %s: %s", name,
                            platform::system_error_text(failure.error).c_str());
    }
    return false;
}

}  // namespace checker
