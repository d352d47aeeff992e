// The positioned read path: every block read with a positioned read (image.h),
// joined with the blocks close by; where memory allows, each batch's blocks
// are asked for at once before the first is read.
#include "image.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "read_path.h"

#include <algorithm>
#include <new>

namespace engine {

namespace {

// Reads span into the buffer. Gives false when the read failed; a read that
// meets the end of the image holds fewer bytes.
bool fill_buffer(image_reader& reader, image_span span)
{
    const std::int64_t got =
        platform::read_at(*reader.file, reader.buffer.get(), span.length, span.start);
    if (got < 0) {
        reader.buffered = 0;
        return false;
    }
    reader.buffer_start = span.start;
    reader.buffered = static_cast<std::size_t>(got);
    return true;
}

bool is_buffered(const image_reader& reader, std::uint64_t start, std::uint64_t end)
{
    return start >= reader.buffer_start && end <= reader.buffer_start + reader.buffered;
}

struct positioned_reader {
    image_reader image;
    const bool* prefetch = nullptr;  // the run's
};

struct positioned_run {
    image_files files;
    std::unique_ptr<positioned_reader[]> readers;  // the calling thread's, then the workers'
    bool prefetch = false;
};

void* open_reader(void* state, unsigned index)
{
    auto& run = *static_cast<positioned_run*>(state);
    positioned_reader& reader = run.readers[index];
    if (!open_image_reader(run.files, index, reader.image))
        return nullptr;
    reader.prefetch = &run.prefetch;
    return &reader;
}

// Asks for every block of the batch at once, so that the device has them
// all to read, in its own order, while the first is read and hashed: one
// call for each run of blocks that continue each other. (On the worker, as
// it starts the batch: on the calling thread, a call for each of up to 4096
// blocks would hold up the hand-over of every batch.)
void prefetch_blocks(const platform::system_file& file, const read_batch& batch)
{
    std::size_t next = 0;
    for (image_span span = next_prefetch_span(batch, next); span.length > 0;
         span = next_prefetch_span(batch, next))
        platform::prefetch(file, span.start, span.length);
}

void hash(void* state, read_batch& batch, void (*work)(void* context), void* context)
{
    auto& reader = *static_cast<positioned_reader*>(state);
    if (*reader.prefetch)
        prefetch_blocks(*reader.image.file, batch);
    work(context);
}

block_read read(void* state, const read_batch& batch, std::size_t index)
{
    auto& reader = *static_cast<positioned_reader*>(state);
    const std::size_t at = index * batch.record_size;
    return read_image_block(reader.image, batch_entry(batch, index),
                            {batch.records + at, (batch.count - index) * batch.record_size},
                            batch.record_size);
}

void close(void* state)
{
    delete static_cast<positioned_run*>(state);
}

}  // namespace

bool prepare_image_reader(const platform::system_file& file, image_reader& reader,
                          std::size_t capacity)
{
    reader.file = &file;
    reader.buffer = allocate_bytes(capacity);
    reader.capacity = capacity;
    reader.buffered = 0;
    return reader.buffer != nullptr;
}

bool prepare_image_files(const platform::system_file& image, unsigned workers, image_files& files)
{
    files.image = &image;
    files.worker_count = workers;
    files.workers.reset(new (std::nothrow) platform::system_file[workers]);
    return workers == 0 || files.workers != nullptr;
}

bool open_image_reader(image_files& files, unsigned index, image_reader& reader,
                       std::size_t capacity)
{
    if (index == 0)
        return prepare_image_reader(*files.image, reader, capacity);
    if (index > files.worker_count)
        return false;
    platform::system_file& file = files.workers[index - 1];
    platform::reopen_for_reading(*files.image, file);
    return file.is_open() && prepare_image_reader(file, reader, capacity);
}

image_span plan_image_read(std::span<const std::uint8_t> records, std::size_t record_size,
                           std::size_t limit)
{
    const block_entry first = block_entry_from_record(records.data());
    std::uint64_t start = block_offset(first);
    std::uint64_t end = start + block_length(first);
    std::uint64_t wanted = block_length(first);  // bytes of blocks, overlaps counted twice
    for (std::size_t at = record_size; at + record_size <= records.size(); at += record_size) {
        const block_entry next = block_entry_from_record(records.data() + at);
        const std::uint64_t length = block_length(next);
        if (length == 0)
            continue;
        const std::uint64_t next_start = std::min<std::uint64_t>(start, block_offset(next));
        const std::uint64_t next_end = std::max<std::uint64_t>(end, block_offset(next) + length);
        if (next_end - next_start > limit || next_end - next_start > wanted + length + max_read_gap)
            break;
        start = next_start;
        end = next_end;
        wanted += length;
    }
    return {start, static_cast<std::size_t>(end - start)};
}

image_span next_prefetch_span(const read_batch& batch, std::size_t& next)
{
    image_span span;
    std::uint64_t end = 0;
    for (; next < batch.count; ++next) {
        const block_entry entry = batch_entry(batch, next);
        const std::uint64_t start = block_offset(entry);
        const std::uint64_t length = block_length(entry);
        if (length == 0)
            continue;
        if (span.length == 0) {
            span.start = start;
        } else if (start < span.start || start > end) {
            break;
        }
        end = std::max(end, start + length);
        span.length = static_cast<std::size_t>(end - span.start);
    }
    return span;
}

block_read read_image_block(image_reader& reader, const block_entry& entry,
                            std::span<const std::uint8_t> upcoming, std::size_t record_size)
{
    const std::uint32_t offset = block_offset(entry);
    const std::uint16_t length = block_length(entry);
    if (length == 0)
        return {block_status::hashed, reader.buffer.get(), 0};
    // offset + length stays below 2^33, far inside 64 bits.
    const std::uint64_t end = std::uint64_t{offset} + length;
    if (!is_buffered(reader, offset, end)) {
        // A failed read of several blocks is retried for this block alone, so
        // that a bad spot between blocks is no error and the reason is this block's.
        if (!fill_buffer(reader, plan_image_read(upcoming, record_size, reader.capacity)) &&
            (platform::is_interruption(platform::last_system_error()) ||
             !fill_buffer(reader, image_span{offset, length}))) {
            const int error_number = platform::last_system_error();
            // A block that a file of known size can't hold is past its end,
            // whatever bad sector its bytes inside it also touch.
            platform::file_kind kind = platform::file_kind::other;
            std::int64_t size = 0;
            if (!platform::is_interruption(error_number) &&
                platform::describe_file(*reader.file, kind, size) &&
                kind == platform::file_kind::regular && end > static_cast<std::uint64_t>(size))
                return {block_status::past_end, nullptr, 0};
            return {block_status::read_failed, nullptr, error_number};
        }
        if (!is_buffered(reader, offset, end))
            return {block_status::past_end, nullptr, 0};
    }
    return {block_status::hashed, reader.buffer.get() + (offset - reader.buffer_start), 0};
}

path_opening open_positioned_reads(const read_run& run, bool ask_ahead, read_path& path)
{
    std::unique_ptr<positioned_run> state(new (std::nothrow) positioned_run);
    if (!state || !prepare_image_files(*run.image, run.workers, state->files))
        return path_opening::out_of_memory;
    state->readers.reset(new (std::nothrow) positioned_reader[std::size_t{run.workers} + 1]);
    if (!state->readers)
        return path_opening::out_of_memory;
    state->prefetch = ask_ahead;
    path = {.run = state.release(),
            .open_reader = open_reader,
            .hash = hash,
            .read = read,
            .close = close};
    return path_opening::opened;
}

}  // namespace engine
