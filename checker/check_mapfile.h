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
// record) name no damage of the image and mark nothing.
#pragma once

#include "byte_ranges.h"
#include "cli/output_operand.h"
#include "engine/file_replacement.h"

#include <cstdint>
#include <string>
#include <vector>

namespace checker {

struct mapfile_extent {
    bool size_known = false;       // the image's size could be told
    std::uint64_t image_size = 0;  // where known
    std::uint64_t blocks_end = 0;  // where the last block of a hash record ends
};

// The mapfile, as ddrescue writes one: comment lines, the status line and
// one line for each run of bytes of one status, ranges of the same status
// merged. failing is the settled union of the failing blocks' bytes; the
// bytes the image lacks are added to it. command_line goes into a comment line, each control
// character in it shown as '?'.
std::string mapfile_text(std::vector<byte_range>& failing, const mapfile_extent& extent,
                         const std::string& command_line);

// Creates the mapfile's temporary file beside target, before the check
// starts: a folder that can't take it fails the run at once, not after
// hours of reading a dying disc. On failure it reports "could not write
// NAME: REASON" on standard error.
bool start_mapfile(const char* name, const std::string& target, engine::file_replacement& mapfile);

// Writes the mapfile as quorvel writes final.dat: into the temporary file,
// synced, then renamed over the target. On failure it reports why on
// standard error and leaves an old mapfile as it was.
// Where MAP holds a file now that is neither empty nor what replaces
// allows (put there during the check), it is not replaced, and the mapfile
// is kept beside it.
bool write_mapfile(const char* name, engine::file_replacement& mapfile, const std::string& text,
                   cli::content_kind replaces);

}  // namespace checker
