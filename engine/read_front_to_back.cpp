// The front-to-back read path: a regular file that is mostly not in memory,
// read once from its start to its end in large positioned reads on the
// calling thread, so that the disk reads it at its own pace rather than
// block by block, each batch's blocks placed in its buffer as the file goes
// by (batch_placement.h). A stretch that no block needs is skipped where it
// is long; a read that fails fails only the blocks it would have given.
#include "batch_placement.h"
#include "platform/files.h"
#include "read_path.h"

namespace engine {

bool open_front_to_back_reads(const read_run& run, const read_sample&, void* context,
                              read_path& path)
{
    const platform::system_file& image =
        context != nullptr ? *static_cast<const platform::system_file*>(context) : *run.image;
    ordered_reads reads;
    // The system's own read-ahead keeps the disk busy while a batch is
    // placed: asking for more (posix_fadvise) held this thread up longer
    // than the reads.
    reads.read = platform::read_at;
    // A bad sector fails the blocks on it, as the other paths of a file do,
    // not all those after it.
    reads.reads_past_failures = true;
    reads.skips_gaps = true;
    // It may have skipped to its end: the file's own size is its length.
    reads.tells_length = false;
    if (!open_placed_reads(run, image, reads, path))
        return false;
    path.name = "front to back";
    path.reason = run.digests.digests != nullptr
                      ? "the whole image is digested, so it is read once from its start to its end"
                      : "most of the image is not in memory, and the table's blocks cover it";
    return true;
}

}  // namespace engine
