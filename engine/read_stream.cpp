// The paths that read the image once from its start to its end, on the
// calling thread as each batch is staged, in order:
//   - the stream's: an image that can be read only so (a pipe, a FIFO, a
//     character device such as a tape);
//   - front to back: a regular file that is mostly not in memory, read in
//     large positioned reads so that the disk reads it at its own pace
//     rather than block by block; the reads skip a long stretch that no
//     block needs.
// Where the whole image is digested, each is read to its end, every byte of
// it, and each piece read is handed to the digests (digest_tap.h) as it
// comes: no byte is read twice.
// The blocks must come in ascending order of their offsets (a run in offset
// order sees to that). A batch whose blocks lie close is read straight into
// a buffer of its own, gaps and overlaps included; one whose blocks spread
// wider has each block copied in from a window that keeps the bytes from
// the start of the block in hand on. The workers hash from the batch's
// buffer; nothing else is held, whatever the table's size.
#include "digest_tap.h"
#include "engine/heap_buffer.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/interrupts.h"
#include "read_path.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace engine {

namespace {

// What one read into the window asks for at most: a pipe gives what it
// holds, up to its size (widen_pipe).
constexpr std::size_t stream_read_size = std::size_t{1} << 20;
// The window holds the longest block and a read more.
constexpr std::size_t window_size = max_block_length + 1 + stream_read_size;
// How long a read waits for the stream before staging gives pending, so that
// the run looks at the clock and at interrupts: a writer that stalls (a
// drive retrying a bad sector) leaves the progress line moving.
constexpr int stream_wait_ms = 100;
// A batch's buffer grows in steps of this.
constexpr std::size_t buffer_step = std::size_t{1} << 16;
// A batch is read straight into its buffer where its blocks span no more
// than the buffer holds anyway: its bytes, which are below the run's batch
// bytes and one block more. Sorted, a table of blocks end to end is read so
// whole; one with gaps is copied block by block.
// Front to back, a stretch that no block needs is skipped rather than read
// when it is longer than this: about what a disk reads in the time it takes
// to seek.
constexpr std::uint64_t skipped_gap = std::uint64_t{1} << 20;
// Where a record's block lies in its batch's buffer, or why it has none.
struct placed_block {
    std::uint32_t start = 0;
    block_status status = block_status::hashed;
    int error_number = 0;  // for read_failed
};

// What a batch's records need, by its ring slot: written by stage, read by
// the worker that hashes the batch afterwards.
struct stream_slot {
    byte_buffer bytes;
    std::size_t capacity = 0;
    std::unique_ptr<placed_block[]> blocks;
    std::size_t block_capacity = 0;
};

// The bytes [start, end) of the image that a batch's blocks lie in.
struct batch_span {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t bytes = 0;       // of its blocks
    std::uint64_t last_start = 0;  // where its last block with bytes starts
    bool in_order = true;          // no block starts before the one before it
};

// The state of a run. All but the slots is the calling thread's alone.
struct stream_run {
    const platform::system_file* image = nullptr;
    std::uint64_t record_count = 0;
    // A regular file read front to back, with positioned reads: no waiting,
    // and a long gap can be skipped.
    bool positioned = false;
    // Whether the stream is read to its end after the last block, so that
    // whatever writes it can finish (a pipe's writer, tee say); not a
    // character device's, whose reads may never end (a serial line), nor a
    // file's.
    bool drains = true;
    // The whole image's digests, or null; a file is then read whole, no
    // stretch skipped.
    digest_tap* tap = nullptr;
    bool skips_gaps = false;
    bool (*interrupted)() = platform::interrupt_requested;
    std::uint64_t span_most = 0;  // the widest span read straight into a batch
    byte_buffer window;
    std::uint64_t window_start = 0;  // the stream's offset of window[0]
    std::size_t window_length = 0;   // bytes held from there
    std::uint64_t next_offset = 0;   // where the next block may start, at the earliest
    bool ended = false;              // the stream's end has been read
    int error_number = 0;            // a stream's read failed: nothing after it can be had
    int read_error = 0;              // front to back: the last read that failed
    bool stopped = false;            // the run was interrupted
    std::unique_ptr<stream_slot[]> slots;
    // The batch being staged, where staging gave pending: whether it is
    // read straight into its buffer, and how far; else the next record to
    // place and the bytes of its buffer used so far.
    bool staging = false;
    bool placed = false;  // its blocks are placed: what is left is the drain
    bool straight = false;
    batch_span span;
    std::uint64_t span_held = 0;  // bytes of the span in the buffer
    std::size_t next_block = 0;
    std::size_t used = 0;

    std::uint64_t position() const { return window_start + window_length; }
};

enum class reading : std::uint8_t {
    more,    // more of the stream was read
    later,   // nothing came within stream_wait_ms
    over,    // the stream has ended or failed, or the run was interrupted
    failed,  // front to back: a read failed (read_error); what lies after may be read
};

// Reads the next bytes of the stream, from position() on, into buffer: at
// most length.
reading read_next(stream_run& run, std::uint8_t* buffer, std::size_t length, std::size_t& got)
{
    got = 0;
    if (run.ended || run.error_number != 0 || run.stopped)
        return reading::over;
    if (run.interrupted()) {
        run.stopped = true;
        return reading::over;
    }
    std::int64_t read = 0;
    if (run.positioned) {
        // The system's own read-ahead keeps the disk busy while a batch is
        // placed: asking for more (posix_fadvise) held this thread up longer
        // than the reads.
        read = platform::read_at(*run.image, buffer, length, run.position());
    } else {
        read = platform::read_stream(*run.image, buffer, length, stream_wait_ms);
    }
    const int error_number = platform::last_system_error();
    if (read == platform::stream_waited)
        return reading::later;
    if (read > 0) {
        got = static_cast<std::size_t>(read);
        if (run.tap != nullptr)
            tap_bytes(*run.tap, run.position(), buffer, got);
        return reading::more;
    }
    if (read == 0) {
        run.ended = true;
        if (run.tap != nullptr)
            tap_ended(*run.tap, run.position());
        return reading::over;
    }
    if (run.interrupted()) {
        run.stopped = true;  // a signal cut the read short
        return reading::over;
    }
    if (run.tap != nullptr)
        tap_read_failed(*run.tap, run.position(), error_number);
    if (run.positioned) {
        // A bad sector of a file fails the blocks on it, as the other paths
        // do, not all those after it.
        run.read_error = error_number;
        return reading::failed;
    }
    run.error_number = error_number;
    return reading::over;
}

// Reads more of the stream into the window, after what it holds.
reading read_more(stream_run& run)
{
    std::size_t got = 0;
    const reading read =
        read_next(run, run.window.get() + run.window_length, window_size - run.window_length, got);
    run.window_length += got;
    return read;
}

// Drops what the window holds before start, which no later block needs.
void let_go_before(stream_run& run, std::uint64_t start)
{
    if (start <= run.window_start)
        return;
    if (start >= run.position()) {
        run.window_start = run.position();
        run.window_length = 0;
        return;
    }
    const auto drop = static_cast<std::size_t>(start - run.window_start);
    run.window_length -= drop;
    std::memmove(run.window.get(), run.window.get() + drop, run.window_length);
    run.window_start = start;
}

// Goes on to start, past bytes that no block needs: skipped where the image
// is read with positioned reads and the way is long, else read and dropped
// (and skipped too where such a read fails). Gives later while there is
// more to read, lost where the stream ends first.
enum class passing : std::uint8_t { there, later, lost };
passing pass_to(stream_run& run, std::uint64_t start)
{
    while (run.position() < start) {
        if (run.skips_gaps && start - run.position() > skipped_gap && !run.ended) {
            run.window_start = start;
            run.window_length = 0;
            break;
        }
        let_go_before(run, start);
        switch (read_more(run)) {
        case reading::more:
            continue;
        case reading::later:
            return passing::later;
        case reading::over:
            return passing::lost;
        case reading::failed:
            // No block needs what could not be read here.
            run.window_start = start;
            run.window_length = 0;
            break;
        }
    }
    let_go_before(run, start);
    return passing::there;
}

enum class holding : std::uint8_t {
    held,
    later,
    lost,    // the stream ended or failed first
    failed,  // front to back: the block can't be read (read_error)
};

// Front to back, after a read that failed: the block [start, end) read on
// its own, into the window, which is left empty at start where it can't be.
holding hold_alone(stream_run& run, std::uint64_t start, std::uint64_t end)
{
    run.window_start = start;
    run.window_length = 0;
    const auto length = static_cast<std::size_t>(end - start);
    const std::int64_t got = platform::read_at(*run.image, run.window.get(), length, start);
    if (got < 0) {
        run.read_error = platform::last_system_error();
        if (run.interrupted())
            run.stopped = true;
        return holding::failed;
    }
    run.window_length = static_cast<std::size_t>(got);
    if (run.window_length < length) {
        run.ended = true;
        return holding::lost;
    }
    return holding::held;
}

// Makes the window hold bytes [start, end) of the stream (end - start at most
// a block's length), letting go of those before start. Gives later after
// each read that leaves it short, so that a long way to a block still lets
// the run tell its progress; lost where the stream ends or fails first.
holding hold(stream_run& run, std::uint64_t start, std::uint64_t end)
{
    // What the window holds is moved down only when it must take more: a
    // move for each small block would cost more than the hashing.
    if (end <= run.position())
        return holding::held;
    switch (pass_to(run, start)) {
    case passing::there:
        break;
    case passing::later:
        return holding::later;
    case passing::lost:
        return holding::lost;
    }
    if (end <= run.position())
        return holding::held;
    switch (read_more(run)) {
    case reading::more:
        return end <= run.position() ? holding::held : holding::later;
    case reading::later:
        return holding::later;
    case reading::over:
        break;
    case reading::failed:
        return hold_alone(run, start, end);
    }
    return holding::lost;
}

// Reads the batch's span straight into its buffer, after what the window
// holds of it; then keeps in the window what the next batch may need of
// it (from the start of its last block on). Gives held once the buffer
// holds the span, or as much of it as the stream has.
holding hold_span(stream_run& run, stream_slot& slot)
{
    const batch_span& span = run.span;
    std::uint64_t& held = run.span_held;
    while (span.start + held < span.end) {
        const std::uint64_t next = span.start + held;
        if (held == 0 && run.position() < span.start) {
            const passing passed = pass_to(run, span.start);  // (never failed)
            if (passed == passing::later)
                return holding::later;
            if (passed == passing::lost)
                break;
            continue;
        }
        if (next < run.position()) {
            // The window holds it (its start is at or before the span's).
            const auto length = static_cast<std::size_t>(std::min(run.position(), span.end) - next);
            std::memcpy(slot.bytes.get() + held, run.window.get() + (next - run.window_start),
                        length);
            held += length;
            continue;
        }
        let_go_before(run, run.position());
        std::size_t got = 0;
        const reading read =
            read_next(run, slot.bytes.get() + held, static_cast<std::size_t>(span.end - next), got);
        held += got;
        run.window_start += got;
        if (read == reading::later)
            return holding::later;
        if (read == reading::over)
            break;
        if (read == reading::failed)
            return holding::failed;
    }
    // Blocks of the next batch may overlap this one's from the start of its
    // last block on: the window takes them back from the buffer where it
    // was emptied to read straight.
    const std::uint64_t from = std::min(std::max(span.last_start, span.start), span.start + held);
    if (run.window_start > from) {
        const auto length = static_cast<std::size_t>(run.position() - from);
        std::memcpy(run.window.get(), slot.bytes.get() + (from - span.start), length);
        run.window_start = from;
        run.window_length = length;
    }
    return holding::held;
}

// Reads the rest of the stream, and drops it; gives false while there is
// more to come. Front to back, a read that fails ends it: the digests it
// is read for are then unknown.
bool drain(stream_run& run)
{
    if (!run.drains)
        return true;
    let_go_before(run, run.position());
    const reading read = read_more(run);
    return read == reading::over || read == reading::failed;
}

bool reserve(stream_slot& slot, std::size_t records, std::uint64_t bytes)
{
    if (records > slot.block_capacity) {
        slot.blocks.reset(new (std::nothrow) placed_block[records]);
        slot.block_capacity = slot.blocks ? records : 0;
        if (!slot.blocks)
            return false;
    }
    if (bytes > slot.capacity) {
        const std::size_t size = (bytes + buffer_step - 1) / buffer_step * buffer_step;
        slot.bytes.reset();  // the old one first: the two need not fit at once
        slot.bytes = allocate_bytes(size);
        slot.capacity = slot.bytes ? size : 0;
        if (!slot.bytes)
            return false;
    }
    return true;
}

batch_span span_of(const read_batch& batch, std::uint64_t next_offset)
{
    batch_span span;
    bool any = false;
    std::uint64_t last = next_offset;
    for (std::size_t i = 0; i < batch.count; ++i) {
        const block_entry entry = batch_entry(batch, i);
        const std::uint16_t length = block_length(entry);
        if (length == 0)
            continue;
        const std::uint64_t start = block_offset(entry);
        span.in_order = span.in_order && start >= last;
        last = start;
        span.start = any ? std::min(span.start, start) : start;
        span.end = std::max(span.end, start + length);
        span.bytes += length;
        span.last_start = std::max(span.last_start, start);
        any = true;
    }
    return span;
}

// A record's block as the stream lost it: past its end, or unread.
placed_block lost_block(const stream_run& run)
{
    if (run.error_number != 0 || run.stopped)
        return {0, block_status::read_failed, run.error_number};
    return {0, block_status::past_end, 0};
}

// Front to back, a block read on its own into its place in the span.
placed_block read_alone(stream_run& run, std::uint8_t* place, std::uint64_t start,
                        std::uint16_t length, std::uint32_t at)
{
    const std::int64_t got = run.stopped ? -1 : platform::read_at(*run.image, place, length, start);
    if (got < 0) {
        const int error_number = platform::last_system_error();
        run.stopped = run.stopped || run.interrupted();
        return {0, block_status::read_failed, run.stopped ? 0 : error_number};
    }
    if (static_cast<std::uint64_t>(got) < length)
        return {0, block_status::past_end, 0};
    return {at, block_status::hashed, 0};
}

// Places each block of a batch whose span the buffer holds, as much of it
// as the stream had. Front to back, where a read of the span failed
// (one_by_one), each block is read on its own into its place instead, so
// that only those on what can't be read fail; the window is then left empty
// at the batch's last block.
void place_in_span(stream_run& run, stream_slot& slot, const read_batch& batch, bool one_by_one)
{
    const std::uint64_t held_end = run.span.start + run.span_held;
    for (std::size_t i = 0; i < batch.count; ++i) {
        const block_entry entry = batch_entry(batch, i);
        const std::uint16_t length = block_length(entry);
        placed_block& placed = slot.blocks[i];
        placed = placed_block{};
        if (length == 0)
            continue;
        const std::uint64_t start = block_offset(entry);
        const auto at = static_cast<std::uint32_t>(start - run.span.start);
        if (one_by_one) {
            placed = read_alone(run, slot.bytes.get() + at, start, length, at);
        } else if (start + length > held_end) {
            placed = lost_block(run);
        } else {
            placed.start = at;
        }
    }
    if (one_by_one) {
        run.window_start = run.span.last_start;
        run.window_length = 0;
    }
    run.next_offset = std::max(run.next_offset, run.span.last_start);
}

// Places each block of a batch by copying it from the window; gives false
// where it must wait for the stream.
bool place_from_window(stream_run& run, stream_slot& slot, const read_batch& batch)
{
    for (; run.next_block < batch.count; ++run.next_block) {
        const block_entry entry = batch_entry(batch, run.next_block);
        const std::uint16_t length = block_length(entry);
        placed_block& placed = slot.blocks[run.next_block];
        placed = placed_block{};
        if (length == 0)
            continue;
        const std::uint64_t start = block_offset(entry);
        if (start < run.next_offset) {
            // A stream can't go back: a table that changed since its order
            // was looked at.
            placed.status = block_status::read_failed;
            placed.error_number = platform::illegal_seek_error();
            continue;
        }
        run.next_offset = start;
        const holding held = hold(run, start, start + length);
        if (held == holding::later)
            return false;
        if (held == holding::lost) {
            placed = lost_block(run);
            continue;
        }
        if (held == holding::failed) {
            placed = {0, block_status::read_failed, run.stopped ? 0 : run.read_error};
            continue;
        }
        std::memcpy(slot.bytes.get() + run.used, run.window.get() + (start - run.window_start),
                    length);
        placed.start = static_cast<std::uint32_t>(run.used);
        run.used += length;
    }
    return true;
}

staging stage(void* state, read_batch& batch)
{
    auto& run = *static_cast<stream_run*>(state);
    stream_slot& slot = run.slots[batch.ring_slot];
    if (!run.staging) {
        run.span = span_of(batch, run.next_offset);
        const std::uint64_t width = run.span.end - run.span.start;
        run.straight = run.span.bytes > 0 && run.span.in_order && width <= run.span_most;
        if (!reserve(slot, batch.count, run.straight ? width : run.span.bytes))
            return staging::out_of_memory;
        run.staging = true;
        run.placed = false;
        run.span_held = 0;
        run.next_block = 0;
        run.used = 0;
    }
    if (!run.placed && run.straight) {
        holding held = holding::held;
        if (run.span_held < run.span.end - run.span.start) {
            held = hold_span(run, slot);
            if (held == holding::later)
                return staging::pending;
        }
        place_in_span(run, slot, batch, held == holding::failed);
    } else if (!run.placed && !place_from_window(run, slot, batch)) {
        return staging::pending;
    }
    // Placed once: a drain that must wait comes back here for the drain
    // alone.
    run.placed = true;
    if (batch.first_record + batch.count == run.record_count && !drain(run))
        return staging::pending;
    run.staging = false;
    return staging::staged;
}

void* open_reader(void* state, unsigned)
{
    return state;  // the workers read the batches' buffers only
}

void hash(void*, read_batch&, void (*work)(void* context), void* context)
{
    work(context);
}

block_read read(void* state, const read_batch& batch, std::size_t index)
{
    const auto& run = *static_cast<const stream_run*>(state);
    const stream_slot& slot = run.slots[batch.ring_slot];
    const placed_block& placed = slot.blocks[index];
    if (placed.status != block_status::hashed)
        return {placed.status, nullptr, placed.error_number};
    return {block_status::hashed, slot.bytes.get() + placed.start, 0};
}

read_position position(const void* state)
{
    const auto& run = *static_cast<const stream_run*>(state);
    // A file read front to back may have skipped to its end: where its reads
    // ended is no length of it (the file's own size is).
    return {run.position(), run.ended && !run.positioned};
}

void close(void* state)
{
    delete static_cast<stream_run*>(state);
}

// Opens either path over the image that context names (a system_file), or
// else the run's.
bool open_reads(const read_run& run, void* context, bool positioned, read_path& path)
{
    const platform::system_file& image =
        context != nullptr ? *static_cast<const platform::system_file*>(context) : *run.image;
    std::unique_ptr<stream_run> state(new (std::nothrow) stream_run);
    if (!state)
        return false;
    state->image = &image;
    state->record_count = run.record_count;
    state->interrupted = run.interrupted;
    state->positioned = positioned;
    state->span_most = run.batch_bytes + max_block_length + 1;
    platform::file_kind kind = platform::file_kind::other;
    std::int64_t size = 0;
    state->tap = run.tap;
    state->skips_gaps = positioned && run.tap == nullptr;
    state->drains =
        run.tap != nullptr || (!positioned && (!platform::describe_file(image, kind, size) ||
                                               kind != platform::file_kind::character_device));
    state->window = allocate_bytes(window_size);
    state->slots.reset(new (std::nothrow) stream_slot[run.ring_slots]);
    if (!state->window || !state->slots)
        return false;
    if (!positioned)
        platform::widen_pipe(image);
    // No batch will be staged: read to the end now, for the stream's length
    // and for its writer.
    if (state->record_count == 0) {
        while (!drain(*state)) {
        }
    }
    path = read_path{};
    path.run = state.release();
    path.open_reader = open_reader;
    path.stage = stage;
    path.hash = hash;
    path.read = read;
    path.position = position;
    path.close = close;
    return true;
}

}  // namespace

bool open_stream_reads(const read_run& run, const read_sample&, void* context, read_path& path)
{
    if (!open_reads(run, context, false, path))
        return false;
    path.name = "stream";
    path.reason = "the image can be read only once, from its start to its end";
    return true;
}

bool open_front_to_back_reads(const read_run& run, const read_sample&, void* context,
                              read_path& path)
{
    if (!open_reads(run, context, true, path))
        return false;
    path.name = "front to back";
    path.reason = run.tap != nullptr
                      ? "the whole image is digested, so it is read once from its start to its end"
                      : "most of the image is not in memory, and the table's blocks cover it";
    return true;
}

}  // namespace engine
