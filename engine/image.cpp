#include "image.h"
#include "platform/errors.h"
#include "platform/files.h"

#include <algorithm>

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

}  // namespace

bool worth_mapping(std::uint64_t image_size, std::uint64_t record_count,
                   std::uint64_t sampled_records, std::uint64_t sampled_bytes,
                   std::uint64_t available)
{
    if (image_size == 0 || sampled_records == 0)
        return false;
    // Larger than half the memory the run may use, the image's pages would
    // press each other out of the page cache, and every fault would read
    // its whole read-around window anew.
    if (available == 0 || image_size > available / 2)
        return false;
    // Many blocks: a block in every 16 KiB on average (eight in each 128 KiB
    // window of read-around), so that read-around fetches little that no
    // block needs, and small enough (32 KiB on average) that a system call
    // each would cost more than the map's page faults. A sparse table, or
    // one of large blocks, is better read block by block.
    const double records = static_cast<double>(record_count);
    const double mean_length =
        static_cast<double>(sampled_bytes) / static_cast<double>(sampled_records);
    return mean_length > 0 && mean_length < 32768 &&
           records * 16384 >= static_cast<double>(image_size);
}

bool prepare_image_reader(const platform::system_file& file, image_reader& reader)
{
    reader.file = &file;
    reader.buffer = allocate_bytes(image_buffer_size);
    reader.buffered = 0;
    return reader.buffer != nullptr;
}

image_span plan_image_read(std::span<const std::uint8_t> records, std::size_t record_size)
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
        if (next_end - next_start > image_buffer_size ||
            next_end - next_start > wanted + length + max_read_gap)
            break;
        start = next_start;
        end = next_end;
        wanted += length;
    }
    return {start, static_cast<std::size_t>(end - start)};
}

block_read read_block(image_reader& reader, const block_entry& entry,
                      std::span<const std::uint8_t> upcoming, std::size_t record_size)
{
    const std::uint32_t offset = block_offset(entry);
    const std::uint16_t length = block_length(entry);
    if (length == 0)
        return {block_status::hashed, reader.buffer.get(), 0};
    // offset + length stays below 2^33, far inside 64 bits.
    const std::uint64_t end = std::uint64_t{offset} + length;
    if (reader.map != nullptr && end <= reader.map->size)
        return {block_status::hashed, reader.map->bytes + offset, 0};
    if (!is_buffered(reader, offset, end)) {
        // A failed read of several blocks is retried for this block alone, so
        // that a bad spot between blocks is no error and the reason is this block's.
        if (!fill_buffer(reader, plan_image_read(upcoming, record_size)) &&
            (platform::is_interruption(platform::last_system_error()) ||
             !fill_buffer(reader, image_span{offset, length})))
            return {block_status::read_failed, nullptr, platform::last_system_error()};
        if (!is_buffered(reader, offset, end))
            return {block_status::past_end, nullptr, 0};
    }
    return {block_status::hashed, reader.buffer.get() + (offset - reader.buffer_start), 0};
}
