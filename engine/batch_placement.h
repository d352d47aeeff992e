// The placement of a batch: where each of its blocks lies in the bytes read,
// for the paths that read the image once from its start to its end, on the
// calling thread as each batch is staged, in order (read_stream.cpp,
// read_front_to_back.cpp). They differ only in how they read
// (ordered_reads); the placement and the path's hooks are shared here.
#pragma once

#include "platform/files.h"
#include "read_path.h"

#include <cstddef>
#include <cstdint>

namespace engine {

// How a path that reads the image from its start gets its bytes, and what a
// failed read, a stretch that no block needs and the image's end mean to it.
struct ordered_reads {
    // Reads at most length bytes into buffer, at offset: where the reads
    // before it ended, or after a failed read where a block lies (see
    // reads_past_failures). Gives the bytes read, 0 at the image's end,
    // platform::stream_waited where nothing came for a while, or below 0
    // where it failed (platform::last_system_error says why).
    std::int64_t (*read)(const platform::system_file& image, std::uint8_t* buffer,
                         std::size_t length, std::uint64_t offset) = nullptr;
    // A read that fails fails only the blocks it would have given, each then
    // read alone at its offset (a file); else nothing after it can be had
    // (a stream).
    bool reads_past_failures = false;
    // A long stretch that no block needs is skipped rather than read (but
    // where the digests are served, which need every byte).
    bool skips_gaps = false;
    // The image is read to its end after the last block, so that whatever
    // writes it can finish (a pipe's writer); where the digests are served,
    // always.
    bool drains = false;
    // Once its end has been read, what was read is the image's length.
    bool tells_length = false;
};

// Opens a path that reads image as reads says, for the run; false where
// there is no memory for it. The caller names the path and its reason.
bool open_placed_reads(const read_run& run, const platform::system_file& image,
                       const ordered_reads& reads, read_path& path);

}  // namespace engine
