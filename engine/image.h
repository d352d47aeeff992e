// Reading blocks of the image ("iso.dat"), which may be a regular file or a
// block device.
//
// Each block is fetched with one positioned read into the reader's buffer.
// Where the blocks that follow in the table lie close by (a table in
// ascending order, say), a single read fetches them together and they are
// served from the buffer. Several readers may share one descriptor, one per
// thread, since positioned reads leave the file offset alone.
//
// The image is opened with open_for_reading, which no FIFO can hang.
#pragma once

#include "heap_buffer.h"
#include "platform.h"
#include "records.h"

#include <cstddef>
#include <cstdint>
#include <span>

// The longest block and one byte more: 64 KiB, a whole number of pages.
inline constexpr std::size_t image_buffer_size = max_block_length + 1;
// A read may take in this many bytes between blocks: copying them costs less
// than the system call that a separate read would.
inline constexpr std::uint64_t max_read_gap = 4096;

struct image_reader {
    const system_file* file = nullptr;  // not owned
    byte_buffer buffer;                 // image_buffer_size bytes
    std::uint64_t buffer_start = 0;     // image position of buffer[0]
    std::size_t buffered = 0;           // bytes of the image held from there
};

// Gives false when the buffer can't be allocated.
bool prepare_image_reader(const system_file& file, image_reader& reader);

// Bytes [start, start + length) of the image, to be read in one go.
struct image_span {
    std::uint64_t start = 0;
    std::size_t length = 0;
};

// The span one read should fetch for the first of the given table records (a
// non-empty block) and the records right after it whose blocks lie close by.
// Each record takes record_size bytes, of which the first six are its
// block_entry.
image_span plan_image_read(std::span<const std::uint8_t> records,
                           std::size_t record_size = table_record_size);

enum class block_status : std::uint8_t {
    hashed,
    past_end,     // not every byte of the block lies in the image
    read_failed,  // with a system error
    sha1_failed,  // the library reported an error
};

struct block_read {
    block_status status = block_status::hashed;
    const std::uint8_t* bytes = nullptr;  // for hashed: valid until the next call
    int error_number = 0;                 // for read_failed: the system error
};

// Fetches the block that entry names; upcoming holds the table records from
// this one on, record_size bytes each. A block of length 0 reads nothing and
// never fails.
block_read read_block(image_reader& reader, const block_entry& entry,
                      std::span<const std::uint8_t> upcoming, std::size_t record_size);
