#include "image.h"

#include "console.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace {

// Reads span into the buffer. Gives false when the read failed; a read that
// meets the end of the image holds fewer bytes.
bool fill_buffer(image_reader& image, image_span span)
{
    const std::int64_t got =
        read_at(image.file.fd, image.buffer.data(), span.length, static_cast<off_t>(span.start));
    if (got < 0) {
        image.buffered = 0;
        return false;
    }
    image.buffer_start = span.start;
    image.buffered = static_cast<std::size_t>(got);
    return true;
}

bool is_buffered(const image_reader& image, std::uint64_t start, std::uint64_t end)
{
    return start >= image.buffer_start && end <= image.buffer_start + image.buffered;
}

}  // namespace

bool open_image(const char* name, image_reader& image)
{
    // Opened without blocking so that a FIFO can't hang the run, then switched
    // back so that reads wait for data as usual.
    image.name = name;
    image.file.fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (!image.file.is_open() || ::fcntl(image.file.fd, F_SETFL, 0) != 0) {
        report_error("Please check your %s file! It can't be opened: %s", name,
                     std::strerror(errno));
        return false;
    }
    return true;
}

image_span plan_image_read(std::span<const std::uint8_t> records)
{
    const block_entry first = block_entry_from_record(records.data());
    std::uint64_t start = block_offset(first);
    std::uint64_t end = start + block_length(first);
    std::uint64_t wanted = block_length(first);  // bytes of blocks, overlaps counted twice
    for (std::size_t at = table_record_size; at + table_record_size <= records.size();
         at += table_record_size) {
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

const std::uint8_t* read_block(image_reader& image, std::uint64_t index, const block_entry& entry,
                               std::span<const std::uint8_t> upcoming)
{
    const std::uint32_t offset = block_offset(entry);
    const std::uint16_t length = block_length(entry);
    if (length == 0)
        return image.buffer.data();
    // offset + length stays below 2^33, far inside 64 bits.
    const std::uint64_t end = std::uint64_t{offset} + length;
    if (!is_buffered(image, offset, end)) {
        // A failed read of several blocks is retried for this block alone, so
        // that a bad spot between blocks is no error and the reason is this block's.
        if (!fill_buffer(image, plan_image_read(upcoming)) &&
            !fill_buffer(image, image_span{offset, length})) {
            report_error("Could not read record %" PRIu64 " (offset 0x%08" PRIx32
                         ", length 0x%04" PRIx16 ") from %s: %s",
                         index, offset, length, image.name, std::strerror(errno));
            return nullptr;
        }
        if (!is_buffered(image, offset, end)) {
            report_error("Record %" PRIu64 " (offset 0x%08" PRIx32 ", length 0x%04" PRIx16
                         ") reaches past the end of %s",
                         index, offset, length, image.name);
            return nullptr;
        }
    }
    return image.buffer.data() + (offset - image.buffer_start);
}
