#include "check_mapfile.h"

#include "cli/output_operand.h"
#include "cli/report.h"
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
    char covers[200];
    if (!extent.size_known) {
        std::snprintf(covers, sizeof covers,
                      "# Covers the image up to the end of the last block, at byte %" PRIu64
                      ": the size of the image could not be told.\n",
                      end);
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

namespace {

bool reported(const char* name, const engine::replacement_failure& failure)
{
    if (!engine::replacement_failed(failure))
        return true;
    if (failure.step == engine::replacement_step::target_changed) {
        cli::report_problem("%s became %s during the check and was not replaced; the mapfile is "
                            "left in %s",
                            name, cli::output_kind_text(failure.found), failure.kept_as.c_str());
    } else if (platform::is_interruption(failure.error)) {
        cli::report_problem("interrupted");
    } else {
        cli::report_problem("could not write %s: %s", name,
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
                   cli::content_kind replaces)
{
    if (!reported(name,
                  engine::write_replacement(
                      mapfile, reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) ||
        !reported(name, engine::finish_replacement(mapfile)))
        return false;
    // An interrupt up to the rename leaves the old mapfile, as it leaves
    // final.dat.
    if (platform::interrupt_requested()) {
        cli::report_problem("interrupted");
        return false;
    }
    const cli::output_operand operand{name, "the mapfile", {}, replaces};
    cli::file_content found;
    if (cli::look_before_replacing(operand, mapfile.target, found) != cli::replace_check::allowed) {
        const std::string kept = engine::keep_replacement(mapfile);
        cli::report_problem("%s came to hold %s during the check and was not replaced; the "
                            "mapfile is left in %s",
                            name, cli::describe_content(found).c_str(), kept.c_str());
        return false;
    }
    return reported(name, engine::commit_replacement(mapfile));
}

}  // namespace checker
