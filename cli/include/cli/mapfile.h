// The GNU ddrescue mapfile, written and read in one place: quorvel-check
// writes one (--mapfile), and the look at a file to be replaced tells one,
// so that a mapfile of ours is never refused as something else. Its lines:
// comment lines ('#') and blank lines, a status line ("0x... STATUS
// [PASS]"), then a block line for each run of bytes of one status ("0x...
// 0x... STATUS"), positions and sizes in hexadecimal as ddrescue writes
// them (it reads decimal too).
#pragma once

#include "platform/files.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// The statuses of a run of bytes that quorvel-check writes.
inline constexpr char map_finished = '+';
inline constexpr char map_non_tried = '?';

// A run of bytes of one status, as a block line gives it.
struct map_range {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    char status = map_finished;
};

// Appends the bytes [start, end) of one status to ranges, which lists runs
// in order: merged with the last where it has that status and ends at
// start; nothing where the run is empty.
void add_map_range(std::vector<map_range>& ranges, std::uint64_t start, std::uint64_t end,
                   char status);

// The mapfile of ranges, as ddrescue lays one out: comments (whole lines,
// each with its '#' and its line end), the column comments, the status line
// (where a fresh copying pass would start: the first non-tried byte) and a
// block line for each range.
std::string lay_out_mapfile(std::string_view comments, const std::vector<map_range>& ranges);

// Whether text reads as a mapfile: comment lines and blank lines, a status
// line, then block lines. text may be cut short: a last line without its
// line end is not looked at unless complete is set.
bool reads_as_mapfile(std::string_view text, bool complete);

// Whether the file of size bytes reads as a mapfile, its comments skipped
// whatever their length (up to what a command line can hold), and the lines
// after them judged. first holds the file's first bytes, as the caller
// read them.
bool holds_mapfile(const platform::system_file& file, std::string_view first, std::uint64_t size);

}  // namespace cli
