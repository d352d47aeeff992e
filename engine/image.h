// Reading blocks of the image ("iso.dat"), which may be a regular file or a
// block device, in one of two ways that the run chooses between:
//
// - From a map of the whole image, without a system call or a copy: for a
//   regular file that the table covers densely with small blocks and that
//   fits in the memory the run may still fill (beside what others in its
//   cgroup hold), and only where every page is on the disk: a fault on a
//   hole, or on any page of a file in memory (tmpfs), would allocate one
//   that stays until the file is removed. The kernel's read-around then
//   turns a cold run's page faults into large reads.
// - Else with one positioned read per block into the reader's buffer. Where
//   the blocks that follow in the table lie close by (a table in ascending
//   order, say), a single read fetches them together and they are served
//   from the buffer. A sparse table reads no more than its blocks this way,
//   an image larger than memory can't thrash, and a hole reads as zeros
//   without taking storage.
//
// Several readers may share one file, one per thread, since positioned reads
// leave the file offset alone.
//
// The image is opened with open_for_reading, which no FIFO can hang.
#pragma once

#include "heap_buffer.h"
#include "platform/files.h"
#include "platform/memory.h"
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
    const platform::system_file* file = nullptr;  // not owned
    const platform::mapped_file* map = nullptr;   // not owned; blocks past its end are read
    byte_buffer buffer;                           // image_buffer_size bytes
    std::uint64_t buffer_start = 0;               // image position of buffer[0]
    std::size_t buffered = 0;                     // bytes of the image held from there
};

// Gives false when the buffer can't be allocated.
bool prepare_image_reader(const platform::system_file& file, image_reader& reader);

// Whether a run should read from a map of the image: image_size bytes, of
// which the table's record_count records cover about sampled_bytes /
// sampled_records each (from its first records), with available bytes of
// memory for the run (0: unknown, and no map). Whether the image's pages
// are there to map is the caller's to ask (mapping_may_allocate).
bool worth_mapping(std::uint64_t image_size, std::uint64_t record_count,
                   std::uint64_t sampled_records, std::uint64_t sampled_bytes,
                   std::uint64_t available);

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
