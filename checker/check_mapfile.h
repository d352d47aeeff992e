// --mapfile: a GNU ddrescue mapfile of what the check found, so that
// "ddrescue DRIVE IMAGE MAPFILE" reads again, from a good drive or copy,
// the bytes of the blocks that failed and nothing else.
//
// The mapfile covers the image: its size where that can be told (a regular
// file, a device that tells its size), else the end of the last block. The
// bytes of every block that failed in the image (its digest differs, it
// could not be read, it reaches past the image's end) are non-tried ("?"),
// and so is every byte from the image's end to the end of the last such
// block, since the image lacks those bytes: a copy cut short grows back.
// Every other byte is finished ("+"). Records that fail as records (not a
// hash record, an entry that differs from the block table's, a partial
// record) name no damage of the image and mark nothing (marks_image_bytes).
//
// A long check saves its mapfile as it goes, every mapfile_save_interval,
// and once more when it is interrupted: then only the bytes of the blocks
// checked so far that did not fail are finished, and every other byte is
// non-tried, so that ddrescue reads again what the check has not vouched
// for; the header says that the check was cut short.
#pragma once

#include "check_report.h"
#include "cli/mapfile.h"
#include "cli/output_operand.h"
#include "engine/file_replacement.h"
#include "range_union.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace checker {

inline constexpr auto mapfile_save_interval = std::chrono::seconds(30);

// Whether a failure of this kind marks the bytes of its block: what a read
// from a good copy can mend.
bool marks_image_bytes(record_problem problem);

struct mapfile_extent {
    bool size_known = false;       // the image's size could be told
    std::uint64_t image_size = 0;  // where known
    std::uint64_t blocks_end = 0;  // where the last block of a hash record ends
};

enum class check_moment {
    ended,        // every record checked
    running,      // a save during the check
    interrupted,  // the check was cut short
};

// What the mapfile says of every byte it covers, finished or non-tried, in
// order, neighbours of one status merged. failing is the union of the
// failing blocks' bytes (the bytes the image lacks are added to it);
// checked, for a check that has not ended, that of the blocks checked so
// far.
std::vector<cli::map_range> map_ranges(std::vector<byte_range>& failing,
                                       const std::vector<byte_range>& checked,
                                       const mapfile_extent& extent, check_moment moment);

// The mapfile (cli::lay_out_mapfile), its comments saying what wrote it,
// what it covers and what it leaves non-tried. command_line goes into a
// comment line, each control character in it shown as '?'.
std::string mapfile_text(const std::vector<cli::map_range>& ranges, const mapfile_extent& extent,
                         check_moment moment, const std::string& command_line);

// Creates the mapfile's temporary file beside target, before the check
// starts: a folder that can't take it fails the run at once, not after
// hours of reading a dying disc. On failure it reports "could not write
// NAME: REASON" on standard error.
bool start_mapfile(const char* name, const std::string& target, engine::file_replacement& mapfile);

// Writes the mapfile as quorvel writes final.dat: into the temporary file
// started with the check where no save has used it, else into a new one,
// from its start; then committed (engine::commit_replacement). On failure
// it reports why on standard error, removes the temporary file and leaves
// an old mapfile as it was. Where MAP holds a file now that is neither
// empty nor what replaces allows (put there during the check), it is not
// replaced, and the mapfile is kept beside it. An interrupt before the
// rename leaves the old mapfile, but for the save of a check that the
// interrupt cut short (moment interrupted), which is the reason for it: a
// save during the check (moment running) then gives way to that one
// without a word.
bool write_mapfile(const char* name, engine::file_replacement& mapfile, const std::string& text,
                   cli::content_kind replaces, check_moment moment);

}  // namespace checker
