// The stream's read path: an image that can be read only once, from its
// start to its end (a pipe, a FIFO, a character device such as a tape), read
// on the calling thread as each batch is staged, its blocks placed in the
// batches' buffers as it goes by (batch_placement.h). A read that fails
// ends what can be read of it; a read waits a while at most, so that a
// writer that stalls leaves the run telling its progress and looking for
// interrupts.
#include "batch_placement.h"
#include "platform/files.h"
#include "read_path.h"

namespace engine {

namespace {

// How long a read waits for the stream before staging gives pending, so that
// the run looks at the clock and at interrupts: a writer that stalls (a
// drive retrying a bad sector) leaves the progress line moving.
constexpr int stream_wait_ms = 100;

// Reads on from where the stream is: it has no offsets.
std::int64_t read_on(const platform::system_file& image, std::uint8_t* buffer, std::size_t length,
                     std::uint64_t)
{
    return platform::read_stream(image, buffer, length, stream_wait_ms);
}

}  // namespace

bool open_stream_reads(const read_run& run, const read_sample&, void* context, read_path& path)
{
    const platform::system_file& image =
        context != nullptr ? *static_cast<const platform::system_file*>(context) : *run.image;
    ordered_reads reads;
    reads.read = read_on;
    // A pipe's writer, tee say, can finish only once the stream is read to
    // its end; a character device's reads may never end (a serial line).
    platform::file_kind kind = platform::file_kind::other;
    std::int64_t size = 0;
    reads.drains = !platform::describe_file(image, kind, size) ||
                   kind != platform::file_kind::character_device;
    reads.tells_length = true;
    platform::widen_pipe(image);
    if (!open_placed_reads(run, image, reads, path))
        return false;
    path.name = "stream";
    path.reason = "the image can be read only once, from its start to its end";
    return true;
}

}  // namespace engine
