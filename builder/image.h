// Reading blocks of "iso.dat", which may be a regular file or a block device.
//
// Each block is fetched with one positioned read into the run's one block
// buffer. Where the blocks that follow in the table lie close by (a table in
// ascending order, say), a single read fetches them together and they are
// served from the buffer.
#pragma once

#include "posix_file.h"
#include "records.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The longest block and one byte more: 64 KiB, a whole number of pages.
inline constexpr std::size_t image_buffer_size = max_block_length + 1;
// A read may take in this many bytes between blocks: copying them costs less
// than the system call that a separate read would.
inline constexpr std::uint64_t max_read_gap = 4096;

struct image_reader {
    const char* name = nullptr;
    file_descriptor file;
    std::array<std::uint8_t, image_buffer_size> buffer{};
    std::uint64_t buffer_start = 0;  // image position of buffer[0]
    std::size_t buffered = 0;        // bytes of the image held from there
};

// Bytes [start, start + length) of the image, to be read in one go.
struct image_span {
    std::uint64_t start = 0;
    std::size_t length = 0;
};

// Prints the error line when the image can't be opened.
bool open_image(const char* name, image_reader& image);

// The span one read should fetch for the first of the given table records (a
// non-empty block) and the records right after it whose blocks lie close by.
image_span plan_image_read(std::span<const std::uint8_t> records);

// Gives the bytes of the block that entry names; upcoming holds the table
// records from this one on. A block whose bytes are not all in the image is
// an error, reported with the record's index; a block of length 0 reads
// nothing and never fails. The bytes stay valid until the next call.
const std::uint8_t* read_block(image_reader& image, std::uint64_t index, const block_entry& entry,
                               std::span<const std::uint8_t> upcoming);
