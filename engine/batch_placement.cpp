// The placement of each batch's blocks for the paths that read the image
// once from its start to its end (batch_placement.h). The blocks must come
// in ascending order of their offsets (a run in offset order sees to that).
// A batch whose blocks lie close is read straight into a buffer of its own,
// gaps and overlaps included; one whose blocks spread wider has each block
// copied in from a window that keeps the bytes from the start of the block
// in hand on. The workers hash from the batch's buffer; nothing else is
// held, whatever the table's size. Where the run asks for the whole image's
// digests, the image is read whole, to its end, and each piece read is
// handed to them as it comes (read_next): no byte is read twice.
#include "batch_placement.h"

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
constexpr std::size_t window_read_size = std::size_t{1} << 20;
// The window holds the longest block and a read more.
constexpr std::size_t window_size = max_block_length + 1 + window_read_size;
// A batch's buffer grows in steps of this.
constexpr std::size_t buffer_step = std::size_t{1} << 16;
// A stretch that no block needs is skipped rather than read, where the
// reads may skip, when it is longer than this: about what a disk reads in
// the time it takes to seek.
constexpr std::uint64_t skipped_gap = std::uint64_t{1} << 20;

// Where a record's block lies in its batch's buffer, or why it has none.
struct placed_block {
    std::uint32_t start = 0;
    block_status status = block_status::hashed;
    int error_number = 0;  // for read_failed
};

// What a batch's records need, by its ring slot: written by stage, read by
// the worker that hashes the batch afterwards.
struct batch_bytes_slot {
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
struct placement_run {
    const platform::system_file* image = nullptr;
    // How the image is read: skips_gaps and drains as this run has them.
    ordered_reads reads;
    std::uint64_t record_count = 0;
    digest_feed digests;
    bool (*interrupted)() = platform::interrupt_requested;
    std::uint64_t span_most = 0;  // the widest span read straight into a batch
    byte_buffer window;
    std::uint64_t window_start = 0;  // the image's offset of window[0]
    std::size_t window_length = 0;   // bytes held from there
    std::uint64_t next_offset = 0;   // where the next block may start, at the earliest
    bool ended = false;              // the image's end has been read
    bool broken = false;             // a read failed, and nothing after it can be had
    int error_number = 0;            // the system's error of the last read that failed
    bool stopped = false;            // the run was interrupted
    std::unique_ptr<batch_bytes_slot[]> slots;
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
    more,    // more of the image was read
    later,   // nothing came for a while
    over,    // the image has ended, a read failed for good, or the run was interrupted
    failed,  // a read failed (error_number), and what lies after it may be read
};

// Reads the next bytes of the image, from position() on, into buffer: at
// most length. Every piece read goes by here, and so to the digests.
reading read_next(placement_run& run, std::uint8_t* buffer, std::size_t length, std::size_t& got)
{
    got = 0;
    if (run.ended || run.broken || run.stopped)
        return reading::over;
    if (run.interrupted()) {
        run.stopped = true;
        return reading::over;
    }
    const std::int64_t read = run.reads.read(*run.image, buffer, length, run.position());
    const int error_number = platform::last_system_error();
    const digest_feed& digests = run.digests;
    if (read == platform::stream_waited)
        return reading::later;
    if (read > 0) {
        got = static_cast<std::size_t>(read);
        if (digests.digests != nullptr)
            digests.bytes(digests.digests, run.position(), buffer, got);
        return reading::more;
    }
    if (read == 0) {
        run.ended = true;
        if (digests.digests != nullptr)
            digests.ended(digests.digests, run.position());
        return reading::over;
    }
    if (run.interrupted()) {
        run.stopped = true;  // a signal cut the read short
        return reading::over;
    }
    if (digests.digests != nullptr)
        digests.read_failed(digests.digests, run.position(), error_number);
    run.error_number = error_number;
    if (run.reads.reads_past_failures)
        return reading::failed;
    run.broken = true;
    return reading::over;
}

// Reads more of the image into the window, after what it holds.
reading read_more(placement_run& run)
{
    std::size_t got = 0;
    const reading read =
        read_next(run, run.window.get() + run.window_length, window_size - run.window_length, got);
    run.window_length += got;
    return read;
}

// Drops what the window holds before start, which no later block needs.
void let_go_before(placement_run& run, std::uint64_t start)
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

// Empties the window at start, as if what lies before had been read.
void skip_to(placement_run& run, std::uint64_t start)
{
    run.window_start = start;
    run.window_length = 0;
}

// Goes on to start, past bytes that no block needs: skipped where the reads
// may skip and the way is long, else read and dropped (and skipped too
// where such a read fails). Gives later while there is more to read, lost
// where the image ends first.
enum class passing : std::uint8_t { there, later, lost };
passing pass_to(placement_run& run, std::uint64_t start)
{
    while (run.position() < start) {
        if (run.reads.skips_gaps && start - run.position() > skipped_gap && !run.ended) {
            skip_to(run, start);
            break;
        }
        let_go_before(run, start);
        const reading read = read_more(run);
        if (read == reading::later)
            return passing::later;
        if (read == reading::over)
            return passing::lost;
        if (read == reading::failed) {
            // No block needs what could not be read here.
            skip_to(run, start);
            break;
        }
    }
    let_go_before(run, start);
    return passing::there;
}

enum class holding : std::uint8_t {
    held,
    later,
    lost,    // the image ended, or a read failed for good, first
    failed,  // the block can't be read (error_number)
};

// After a read that failed: the block [start, end) read on its own, into
// the window, which is left empty at start where it can't be.
holding hold_alone(placement_run& run, std::uint64_t start, std::uint64_t end)
{
    skip_to(run, start);
    const auto length = static_cast<std::size_t>(end - start);
    const std::int64_t got = run.reads.read(*run.image, run.window.get(), length, start);
    if (got < 0) {
        run.error_number = platform::last_system_error();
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

// Makes the window hold bytes [start, end) of the image (end - start at
// most a block's length), letting go of those before start. Gives later
// after each read that leaves it short, so that a long way to a block still
// lets the run tell its progress; lost where the image ends or a read fails
// for good first.
holding hold(placement_run& run, std::uint64_t start, std::uint64_t end)
{
    // What the window holds is moved down only when it must take more: a
    // move for each small block would cost more than the hashing.
    if (end <= run.position())
        return holding::held;
    const passing passed = pass_to(run, start);
    if (passed != passing::there)
        return passed == passing::later ? holding::later : holding::lost;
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
// holds the span, or as much of it as the image has.
holding hold_span(placement_run& run, batch_bytes_slot& slot)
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

// Reads the rest of the image, where the run drains it, and drops it; gives
// false while there is more to come. A read that fails ends it: the digests
// it is read for are then unknown.
bool drain(placement_run& run)
{
    if (!run.reads.drains)
        return true;
    let_go_before(run, run.position());
    const reading read = read_more(run);
    return read == reading::over || read == reading::failed;
}

bool reserve(batch_bytes_slot& slot, std::size_t records, std::uint64_t bytes)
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

// A record's block that a failed read left unread: with the read's error,
// but none where an interrupt cut it short (which ends the run anyway).
placed_block unread_block(const placement_run& run)
{
    return {0, block_status::read_failed, run.stopped ? 0 : run.error_number};
}

// A record's block that the reads never reached: unread where a read failed
// for good or the run was interrupted first, else past the image's end.
placed_block lost_block(const placement_run& run)
{
    if (run.broken || run.stopped)
        return unread_block(run);
    return {0, block_status::past_end, 0};
}

// After a read of the span that failed, a block read on its own into its
// place in the span.
placed_block read_alone(placement_run& run, std::uint8_t* place, std::uint64_t start,
                        std::uint16_t length, std::uint32_t at)
{
    const std::int64_t got = run.stopped ? -1 : run.reads.read(*run.image, place, length, start);
    if (got < 0) {
        if (!run.stopped) {
            run.error_number = platform::last_system_error();
            run.stopped = run.interrupted();
        }
        return unread_block(run);
    }
    if (static_cast<std::uint64_t>(got) < length)
        return {0, block_status::past_end, 0};
    return {at, block_status::hashed, 0};
}

// Places each block of a batch whose span the buffer holds, as much of it
// as the image had. Where a read of the span failed (one_by_one), each block
// is read on its own into its place instead, so that only those on what
// can't be read fail; the window is then left empty at the batch's last
// block.
void place_in_span(placement_run& run, batch_bytes_slot& slot, const read_batch& batch,
                   bool one_by_one)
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
    if (one_by_one)
        skip_to(run, run.span.last_start);
    run.next_offset = std::max(run.next_offset, run.span.last_start);
}

// Places each block of a batch by copying it from the window; gives false
// where it must wait for the image.
bool place_from_window(placement_run& run, batch_bytes_slot& slot, const read_batch& batch)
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
            // The reads can't go back: a table that changed since its order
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
            placed = unread_block(run);
            continue;
        }
        std::memcpy(slot.bytes.get() + run.used, run.window.get() + (start - run.window_start),
                    length);
        placed.start = static_cast<std::uint32_t>(run.used);
        run.used += length;
    }
    return true;
}

// Starts the placement of a batch: how its blocks are placed, and room for
// them.
bool start_batch(placement_run& run, batch_bytes_slot& slot, const read_batch& batch)
{
    run.span = span_of(batch, run.next_offset);
    const std::uint64_t width = run.span.end - run.span.start;
    run.straight = run.span.bytes > 0 && run.span.in_order && width <= run.span_most;
    if (!reserve(slot, batch.count, run.straight ? width : run.span.bytes))
        return false;
    run.staging = true;
    run.placed = false;
    run.span_held = 0;
    run.next_block = 0;
    run.used = 0;
    return true;
}

staging stage(void* state, read_batch& batch)
{
    auto& run = *static_cast<placement_run*>(state);
    batch_bytes_slot& slot = run.slots[batch.ring_slot];
    if (!run.staging && !start_batch(run, slot, batch))
        return staging::out_of_memory;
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
    const auto& run = *static_cast<const placement_run*>(state);
    const batch_bytes_slot& slot = run.slots[batch.ring_slot];
    const placed_block& placed = slot.blocks[index];
    if (placed.status != block_status::hashed)
        return {placed.status, nullptr, placed.error_number};
    return {block_status::hashed, slot.bytes.get() + placed.start, 0};
}

read_position position(const void* state)
{
    const auto& run = *static_cast<const placement_run*>(state);
    // Reads that may skip may have skipped to the image's end: where they
    // ended is then no length of it.
    return {run.position(), run.ended && run.reads.tells_length};
}

void close(void* state)
{
    delete static_cast<placement_run*>(state);
}

}  // namespace

bool open_placed_reads(const read_run& run, const platform::system_file& image,
                       const ordered_reads& reads, read_path& path)
{
    std::unique_ptr<placement_run> state(new (std::nothrow) placement_run);
    if (!state)
        return false;
    state->image = &image;
    state->record_count = run.record_count;
    state->interrupted = run.interrupted;
    state->span_most = run.batch_bytes + max_block_length + 1;
    // The digests need every byte, to the end.
    state->digests = run.digests;
    state->reads = reads;
    state->reads.skips_gaps = reads.skips_gaps && run.digests.digests == nullptr;
    state->reads.drains = reads.drains || run.digests.digests != nullptr;
    state->window = allocate_bytes(window_size);
    state->slots.reset(new (std::nothrow) batch_bytes_slot[run.ring_slots]);
    if (!state->window || !state->slots)
        return false;
    path = {.run = state.release(),
            .open_reader = open_reader,
            .stage = stage,
            .hash = hash,
            .read = read,
            .position = position,
            .close = close};
    return true;
}

}  // namespace engine
