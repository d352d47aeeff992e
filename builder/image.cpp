#include "image.h"

#include "console.h"

#include <fcntl.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

bool open_image(const char* name, file_descriptor& image)
{
    // Opened without blocking so that a FIFO can't hang the run, then switched
    // back so that reads wait for data as usual.
    image.fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (!image.is_open() || ::fcntl(image.fd, F_SETFL, 0) != 0) {
        report_error("Please check your %s file! It can't be opened: %s", name,
                     std::strerror(errno));
        return false;
    }
    return true;
}

bool read_block(int image, const char* image_name, std::uint64_t index, const block_entry& entry,
                std::uint8_t* block)
{
    const std::uint32_t offset = block_offset(entry);
    const std::uint16_t length = block_length(entry);
    if (length == 0)
        return true;
    // offset + length stays below 2^33, far inside a 64-bit off_t.
    switch (read_fully_at(image, block, length, static_cast<off_t>(offset))) {
    case read_outcome::complete:
        return true;
    case read_outcome::ended_early:
        report_error("Record %" PRIu64 " (offset 0x%08" PRIx32 ", length 0x%04" PRIx16
                     ") reaches past the end of %s",
                     index, offset, length, image_name);
        return false;
    case read_outcome::failed:
        break;
    }
    report_error("Could not read record %" PRIu64 " (offset 0x%08" PRIx32 ", length 0x%04" PRIx16
                 ") from %s: %s",
                 index, offset, length, image_name, std::strerror(errno));
    return false;
}
