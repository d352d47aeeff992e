// Positioned reads of the image ("iso.dat"), a regular file or a block
// device: how the positioned read path (read_positioned.cpp) reads every
// block, and the map's (read_map.cpp) the blocks its map can't give. Each
// read goes into the reader's buffer; where the blocks that follow in the
// table lie close by (a table in ascending order, say), a single read
// fetches them together, up to the buffer's 64 KiB, and they are served
// from the buffer. A table whose blocks lie end to end is read so even where
// a map would serve small blocks (choose_reads): a call for each 32 blocks
// of 2 KiB costs less than the map's faults. A sparse table reads no more
// than its blocks this way, an image larger than memory can't thrash, and a
// hole reads as zeros without taking storage. Blocks asked for ahead
// (prefetch) go in one call for each run of blocks that continue each other.
//
// Several readers may share one file, since positioned reads leave the file
// offset alone; but threads that share one open file contend for its
// reference count on every read, so each worker reads through a file of its
// own (image_files).
//
// The image is opened with open_for_reading, which no FIFO can hang.
#pragma once

#include "engine/heap_buffer.h"
#include "engine/records.h"
#include "platform/files.h"
#include "read_path.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace engine {

// The longest block and one byte more: 64 KiB, a whole number of pages.
inline constexpr std::size_t image_buffer_size = max_block_length + 1;
// A read may take in this many bytes between blocks: copying them costs less
// than the system call that a separate read would.
inline constexpr std::uint64_t max_read_gap = 4096;

struct image_reader {
    const platform::system_file* file = nullptr;  // not owned
    byte_buffer buffer;                           // capacity bytes
    std::size_t capacity = 0;
    std::uint64_t buffer_start = 0;  // image position of buffer[0]
    std::size_t buffered = 0;        // bytes of the image held from there
};

// Gives false when the buffer can't be allocated.
bool prepare_image_reader(const platform::system_file& file, image_reader& reader,
                          std::size_t capacity = image_buffer_size);

// The files a run's readers read through: reader 0, the calling thread's,
// through the image as the caller opened it, and each worker's through a
// file of its own. Owned by the path's state, so that a worker left behind
// can never read a file that reuses the number of a closed one.
struct image_files {
    const platform::system_file* image = nullptr;
    std::unique_ptr<platform::system_file[]> workers;  // one for each worker
    unsigned worker_count = 0;
};

// Gives false when there is no memory for them.
bool prepare_image_files(const platform::system_file& image, unsigned workers, image_files& files);

// Readies reader number index, opening a worker's file; false where either
// can't be had.
bool open_image_reader(image_files& files, unsigned index, image_reader& reader,
                       std::size_t capacity = image_buffer_size);

// Bytes [start, start + length) of the image, to be read in one go.
struct image_span {
    std::uint64_t start = 0;
    std::size_t length = 0;
};

// The span one read should fetch, at most limit bytes, for the first of the
// given table records (a non-empty block) and the records right after it
// whose blocks lie close by. Each record takes record_size bytes, of which
// the first six are its block_entry.
image_span plan_image_read(std::span<const std::uint8_t> records,
                           std::size_t record_size = table_record_size,
                           std::size_t limit = image_buffer_size);

// The next bytes of the image to ask for ahead (prefetch) for the batch's
// records from next on: a block and those after it that start within what
// it and they cover, so that a batch of blocks end to end takes one call.
// Moves next past them; an empty span once no block with bytes is left.
image_span next_prefetch_span(const read_batch& batch, std::size_t& next);

// Fetches the block that entry names; upcoming holds the table records from
// this one on, record_size bytes each. A block of length 0 reads nothing and
// never fails.
block_read read_image_block(image_reader& reader, const block_entry& entry,
                            std::span<const std::uint8_t> upcoming, std::size_t record_size);

}  // namespace engine
