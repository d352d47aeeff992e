// The stream read path: an image that can be read only once, from its start
// to its end (a pipe, a FIFO, a character device such as a tape), read on
// the calling thread as each batch is staged, in order. The blocks must come
// in ascending order of their offsets (a run in offset order sees to
// that); blocks that overlap or repeat are served from a window that keeps
// the stream's bytes from the start of the block in hand on. Each batch's
// blocks are copied into a buffer of the batch's own, from which the workers
// hash them; nothing else is held, whatever the table's size.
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

// What one read asks the stream for at most: a pipe gives what it holds,
// up to its size (widen_pipe).
constexpr std::size_t stream_read_size = std::size_t{1} << 20;
// The window holds the longest block and a read more.
constexpr std::size_t window_size = max_block_length + 1 + stream_read_size;
// How long a read waits for the stream before staging gives pending, so that
// the run looks at the clock and at interrupts: a writer that stalls (a
// drive retrying a bad sector) leaves the progress line moving.
constexpr int stream_wait_ms = 100;
// A batch's buffer grows in steps of this.
constexpr std::size_t buffer_step = std::size_t{1} << 16;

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

// The state of a run. All but the slots is the calling thread's alone.
struct stream_run {
    const platform::system_file* image = nullptr;
    std::uint64_t record_count = 0;
    // Whether the stream is read to its end after the last block, so that
    // whatever writes it can finish (a pipe's writer, tee say); not a
    // character device's, whose reads may never end (a serial line).
    bool drains = true;
    bool (*interrupted)() = platform::interrupt_requested;
    byte_buffer window;
    std::uint64_t window_start = 0;  // the stream's offset of window[0]
    std::size_t window_length = 0;   // bytes held from there
    std::uint64_t next_offset = 0;   // where the next block may start, at the earliest
    bool ended = false;              // the stream's end has been read
    int error_number = 0;            // a read failed: nothing after it can be had
    bool stopped = false;            // the run was interrupted
    std::unique_ptr<stream_slot[]> slots;
    // The batch being staged, where staging gave pending: the next record
    // to place and the bytes of its buffer used so far.
    bool staging = false;
    std::size_t next_block = 0;
    std::size_t used = 0;

    std::uint64_t position() const { return window_start + window_length; }
};

enum class reading : std::uint8_t {
    more,   // the window holds more of the stream
    later,  // nothing came within stream_wait_ms
    over,   // the stream has ended or failed, or the run was interrupted
};

// Reads more of the stream into the window, after what it holds.
reading read_more(stream_run& run)
{
    if (run.ended || run.error_number != 0 || run.stopped)
        return reading::over;
    if (run.interrupted()) {
        run.stopped = true;
        return reading::over;
    }
    const std::int64_t got = platform::read_stream(*run.image, run.window.get() + run.window_length,
                                                   window_size - run.window_length, stream_wait_ms);
    const int error_number = platform::last_system_error();
    if (got == platform::stream_waited)
        return reading::later;
    if (got > 0) {
        run.window_length += static_cast<std::size_t>(got);
        return reading::more;
    }
    if (got == 0) {
        run.ended = true;
    } else {
        run.error_number = error_number;
    }
    return reading::over;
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

enum class holding : std::uint8_t { held, later, lost };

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
    // Bytes between blocks are read and dropped on the way.
    let_go_before(run, start);
    switch (read_more(run)) {
    case reading::more:
        let_go_before(run, start);
        return end <= run.position() ? holding::held : holding::later;
    case reading::later:
        return holding::later;
    case reading::over:
        break;
    }
    return holding::lost;
}

// Reads the rest of the stream, and drops it; gives false while there is
// more to come.
bool drain(stream_run& run)
{
    if (!run.drains)
        return true;
    let_go_before(run, run.position());
    return read_more(run) == reading::over;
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

staging stage(void* state, read_batch& batch)
{
    auto& run = *static_cast<stream_run*>(state);
    stream_slot& slot = run.slots[batch.ring_slot];
    if (!run.staging) {
        std::uint64_t bytes = 0;
        for (std::size_t i = 0; i < batch.count; ++i)
            bytes += block_length(batch_entry(batch, i));
        if (!reserve(slot, batch.count, bytes))
            return staging::out_of_memory;
        run.staging = true;
        run.next_block = 0;
        run.used = 0;
    }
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
            return staging::pending;
        if (held == holding::lost) {
            const bool lost = run.error_number != 0 || run.stopped;
            placed.status = lost ? block_status::read_failed : block_status::past_end;
            placed.error_number = run.error_number;
            continue;
        }
        std::memcpy(slot.bytes.get() + run.used, run.window.get() + (start - run.window_start),
                    length);
        placed.start = static_cast<std::uint32_t>(run.used);
        run.used += length;
    }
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
    return {run.position(), run.ended};
}

void close(void* state)
{
    delete static_cast<stream_run*>(state);
}

}  // namespace

bool open_stream_reads(const read_run& run, const read_sample&, void* context, read_path& path)
{
    std::unique_ptr<stream_run> state(new (std::nothrow) stream_run);
    if (!state)
        return false;
    state->image =
        context != nullptr ? static_cast<const platform::system_file*>(context) : run.image;
    state->record_count = run.record_count;
    state->interrupted = run.interrupted;
    platform::file_kind kind = platform::file_kind::other;
    std::int64_t size = 0;
    state->drains = !platform::describe_file(*state->image, kind, size) ||
                    kind != platform::file_kind::character_device;
    state->window = allocate_bytes(window_size);
    state->slots.reset(new (std::nothrow) stream_slot[run.ring_slots]);
    if (!state->window || !state->slots)
        return false;
    platform::widen_pipe(*state->image);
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
    path.name = "stream";
    path.reason = "the image can be read only once, from its start to its end";
    return true;
}

}  // namespace engine
