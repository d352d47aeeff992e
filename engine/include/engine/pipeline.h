// The hashing engine that quorvel and quorvel-check share.
//
// The flow of a run:
//   1. The calling thread reads the record file in order, a chunk at a time,
//      and cuts its records into batches (up to 4096 records, or about 1 MiB
//      of blocks) in a ring of fixed size. From the first batches, before
//      any worker starts, it chooses once how the image is read: the run's
//      read path (from a map, or with positioned reads; the rule is
//      choose_reads in read_path.cpp). Each batch passes the path's calling-
//      thread step before any worker can take it. Where the path reads the
//      image once from its start (a stream, or a file front to back), the
//      records are first put in the order of their blocks' offsets.
//   2. Workers, one per usable CPU (or as many as asked for), take the
//      batches in order, each with a reader of its own that the path gives,
//      read their blocks through it, under whatever guard the path needs,
//      and hash them.
//   3. The calling thread takes each finished batch in record order, lets
//      the path settle it (a map holds it against the image's size now),
//      and hands it to the consumer, which writes the hash records or
//      compares them.
// A table that fits in one batch, or a run on one CPU, is hashed on the
// calling thread alone and starts no thread. Memory grows with the number of
// workers, not with the table's size (but for a table first sorted by its
// blocks' offsets: see hash_blocks); the whole image's digests, where asked
// for, add a thread for each digest and a ring of 32 MiB that feeds them.
// What the consumer sees and the failure that ends a run are those of a run
// in record order, whatever the timing and whichever the read path: a run
// that fails stops at its lowest failing record.
#pragma once

#include "engine/image_digests.h"
#include "engine/record_file.h"
#include "engine/records.h"
#include "platform/files.h"
#include "platform/interrupts.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace engine {

enum class block_status : std::uint8_t {
    hashed,
    past_end,     // not every byte of the block lies in the image
    read_failed,  // with a system error
    sha1_failed,  // the library reported an error
};

// One batch, handed to the consumer in record order.
struct hashed_batch {
    std::uint64_t first_record = 0;
    std::size_t count = 0;
    // count records of record_size bytes: the start of each record in the file
    const std::uint8_t* records = nullptr;
    std::size_t record_size = 0;
    const block_digest* digests = nullptr;  // valid where the status is hashed
    // hashed, or past_end and read_failed where they don't stop the run
    const block_status* statuses = nullptr;
    // The system's error of each block whose status is read_failed, where
    // the run hands such blocks over (read_failed_stops off); null where it
    // does not.
    const int* read_errors = nullptr;
    // An image read as a stream: its length, once its end has been read;
    // else -1.
    std::int64_t stream_length = -1;
};

// How far a run has got, for a progress display.
struct run_progress {
    std::uint64_t bytes = 0;    // of the blocks done; from a stream, of it read
    std::uint64_t records = 0;  // done
    // What bytes counts up to where the run knows it (a stream: the end of
    // the table's last block); 0: the sum of the table's block lengths.
    std::uint64_t total = 0;
};

// Gives false to end the run (it has reported why).
using batch_consumer = std::function<bool(const hashed_batch&)>;

enum class pipeline_end {
    finished,
    stopped_by_consumer,
    block_failed,  // a block that could not be read, lies outside the image or failed to hash
    table_failed,  // the record file could not be read to its end
    interrupted,
    out_of_memory,
};

struct pipeline_result {
    pipeline_end end = pipeline_end::finished;
    std::uint64_t record = 0;  // block_failed: the lowest failing record
    block_entry entry{};
    block_status status = block_status::hashed;
    int error_number = 0;
    record_read table;  // table_failed
    // Whether the image was read once from its start to its end, in the
    // order of the blocks' offsets (a stream, or a file front to back: see
    // hash_blocks), and a stream's length where its end was read (else -1).
    bool read_from_start = false;
    std::int64_t stream_length = -1;
    // How the image was read and why, for --debug: texts that live as long
    // as the program; empty where the run ended before it chose.
    const char* read_path = "";
    const char* read_path_reason = "";
    bool sorted_by_offset = false;  // the records were put in their blocks' order first
    unsigned worker_threads = 0;    // started; 0: the calling thread hashed alone
    // The whole image's, where pipeline_settings::image_digests asked for any.
    image_digests digests;
};

struct pipeline_settings {
    // A block outside the image ends the run, or else is given to the
    // consumer with the status past_end.
    bool past_end_stops = true;
    // A block that can't be read ends the run, or else is given to the
    // consumer with the status read_failed and its system error. A read cut
    // short by an interrupt ends the run either way.
    bool read_failed_stops = true;
    // How much of each 32-byte record the consumer needs, from its start: at
    // least its block_entry. What is not kept is memory not held in flight.
    std::size_t kept_record_bytes = table_record_size;
    // Hashing threads: 1 hashes on the calling thread alone (the whole
    // image's digests too); 0, one for each CPU the process may use.
    unsigned jobs = 0;
    // The whole image's digests to compute in the same pass (an
    // image_digest_bit set): the image is then read once, every byte of it,
    // from its start to its end, and each digest has a thread of its own,
    // fed through a ring of 32 MiB (but with jobs 1, or where the ring or
    // the threads can't be had: then the calling thread digests).
    unsigned image_digests = 0;
    // Whether the run has been asked to end, asked from any thread (tests
    // give their own).
    bool (*interrupted)() = platform::interrupt_requested;
    // Told how far the run has got, on the calling thread: after each batch,
    // and every few hundredths of a second while reads are slow, where the
    // records done so far are counted as each worker does them. Null: not
    // told.
    void (*progress)(void* context, const run_progress& done) = nullptr;
    void* progress_context = nullptr;
};

// Hashes the block that each record of table names in the image behind
// image. Prints nothing. An image that can be read only once from its start
// (a pipe, a FIFO, a character device) is read so, in the order of its
// blocks' offsets, whatever the table's order, and so is a regular file
// mostly not in memory whose small blocks come out of order (front to
// back): a table in that order takes no more memory than a run in table
// order; any other takes up to 32 bytes a record more, to sort it. What the
// consumer sees is the same either way. A stream is read to its end after
// the last block (but a character device's, which may have none), so that
// a program that writes it can finish. Where the whole image's digests are
// asked for, any image is read so, and to its end.
pipeline_result hash_blocks(record_file& table, const platform::system_file& image,
                            const pipeline_settings& settings, const batch_consumer& consume);

// The whole image's digests (settings.image_digests) alone, with no table of
// blocks: the image is read once, every byte of it, from its start to its
// end, as hash_blocks reads it for its digests. The result's digests say
// whether they are known; its end whether the run was interrupted or ran
// out of memory.
pipeline_result digest_image(const platform::system_file& image, const pipeline_settings& settings);

// True once a run has ended with a worker still blocked in a read (a device
// that never answers, say). The process must then end without waiting for it.
bool workers_left_running();

}  // namespace engine
