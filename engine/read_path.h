// How the blocks of an image reach the worker that hashes them: a read
// path. The pipeline (pipeline.cpp) only cuts the table into batches,
// schedules them and hands them over in record order; how their blocks are
// fetched sits behind this interface, each way in a file of its own:
//
//   read_map.cpp         from a map of the image, with its fault recovery
//                        and the hold against an image cut short
//   read_positioned.cpp  positioned reads, joined where blocks lie close,
//                        each batch's blocks asked for ahead
//   read_stream.cpp      an image that can be read only once, from its start
//                        to its end (a pipe): each batch's blocks copied
//                        into the batch as the stream goes by
//
// choose_read_path (read_path.cpp) picks one of the first two for each run,
// by one rule; an image that is a stream (reads_as_stream) is read by the
// third, in the order of its blocks (hash_blocks_from_stream).
//
// A path is a small table of functions over state of its own. Its hooks, on
// the calling thread (C) and on the workers (W):
//
//   open         C, once, when the ring holds the run's first batches and
//                before any worker starts (the opener: read_path_opener)
//   open_reader  C, for the calling thread's reader (0) and for each
//                worker's (1 on), before it starts
//   stage        C, for each batch in order, before any worker can take it;
//                gives false when there is no memory for the batch
//   hash         W, or C in a run without workers: runs the pipeline's
//                hashing of one batch, under whatever guard the path needs
//   read         W, from inside hash: one record's block
//   settle       C, for each batch in order once it is hashed, before the
//                consumer sees it; may turn records into failures
//   close        C, at the end of the run, unless a worker was left blocked
//                in a read: then nothing of the run is ever freed
//
// stage and settle may be null where a path has nothing to do there; stream
// is null but for a path that reads a stream.
//
// A new way of reading goes in a file of its own (read_<name>.cpp, added to
// engine/CMakeLists.txt) with an open_<name>_reads function declared below,
// and takes its place in the rule (choose_reads) and in choose_read_path;
// the pipeline stays as it is. A path that fills each batch's bytes itself
// (the stream's) does so in stage, keeping them by ring_slot, and serves
// them in read.
#pragma once

#include "engine/pipeline.h"
#include "engine/record_file.h"
#include "engine/records.h"
#include "platform/files.h"
#include "platform/interrupts.h"
#include "platform/memory.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace engine {

// One batch of records as a read path sees it. The pipeline owns it; a path
// may keep state for each batch in flight by its ring_slot.
struct read_batch {
    std::uint64_t sequence = 0;  // the batch's place in the run, from 0
    std::size_t ring_slot = 0;   // its slot in the ring: below read_run::ring_slots
    std::uint64_t first_record = 0;
    std::size_t count = 0;
    // count records of record_size bytes, each beginning with its block_entry
    const std::uint8_t* records = nullptr;
    std::size_t record_size = 0;
    // Results, written by whoever hashes the batch, and by settle.
    block_status* statuses = nullptr;  // one for each record done
    std::size_t hashed = 0;            // records done, a failing one included
    bool failed = false;               // the last record done ends the run
    int error_number = 0;              // its system error, for read_failed
};

inline block_entry batch_entry(const read_batch& batch, std::size_t index)
{
    return block_entry_from_record(batch.records + index * batch.record_size);
}

struct block_read {
    block_status status = block_status::hashed;
    const std::uint8_t* bytes = nullptr;  // for hashed: valid until the reader's next read
    int error_number = 0;                 // for read_failed: the system error
};

// How far a path that reads a stream has got in it.
struct stream_reading {
    std::uint64_t bytes = 0;  // read so far
    bool ended = false;       // its end has been read: bytes is its length
};

struct read_path {
    void* run = nullptr;  // the path's own state for the run
    // A reader for the calling thread (index 0) or a worker (index 1 on),
    // or null when it can't be had.
    void* (*open_reader)(void* run, unsigned index) = nullptr;
    bool (*stage)(void* run, read_batch& batch) = nullptr;
    // Runs work(context), which hashes the batch from the record it has
    // reached; a path whose guard ended it may run it again.
    void (*hash)(void* reader, read_batch& batch, void (*work)(void* context),
                 void* context) = nullptr;
    // The block of record index of the batch. A block of length 0 reads
    // nothing and never fails.
    block_read (*read)(void* reader, const read_batch& batch, std::size_t index) = nullptr;
    void (*settle)(void* run, read_batch& batch) = nullptr;
    void (*close)(void* run) = nullptr;
    // C: how far the stream has been read.
    stream_reading (*stream)(void* run) = nullptr;
};

// What a run tells the path it opens.
struct read_run {
    const platform::system_file* image = nullptr;  // as the caller opened it; null in tests
    std::uint64_t record_count = 0;                // records in the table
    unsigned workers = 0;        // the most the run may start: readers 1 to workers
    std::size_t ring_slots = 0;  // batches in flight at most
    // A batch holds blocks of fewer bytes than this, and one block more.
    std::uint64_t batch_bytes = 0;
    std::size_t record_size = 0;  // bytes kept of each record
    bool past_end_stops = true;   // see pipeline_settings
    // Whether the run has been asked to end (pipeline_settings::interrupted).
    bool (*interrupted)() = platform::interrupt_requested;
    // For a path that does long work on the calling thread (reading a
    // stream): to be called now and then meanwhile, so that the run tells
    // how far it has got.
    void (*waiting)(void* context) = nullptr;
    void* waiting_context = nullptr;
};

// What the run's first batches say about its table: what the choice of a
// path goes by.
struct read_sample {
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;  // of their blocks
    // Whether every block with bytes starts where the one before it ends.
    bool end_to_end = true;
    std::uint64_t next_offset = 0;  // where the next block would start
    bool any_block = false;         // a block with bytes has been seen
};

void add_to_sample(read_sample& sample, const read_batch& batch);

// Opens the path a run reads through, given its first batches; fills path
// and gives true, or false when there is no memory for it.
using read_path_opener = bool (*)(const read_run& run, const read_sample& sample, void* context,
                                  read_path& path);

// The opener that hash_blocks uses: the rule of choose_reads, with what the
// system says about the image and its memory.
bool choose_read_path(const read_run& run, const read_sample& sample, void* context,
                      read_path& path);

// What the rule of choose_reads looks at.
struct read_facts {
    bool regular_file = false;
    bool may_allocate = true;  // a fault on a map could allocate (mapping_may_allocate)
    std::uint64_t image_size = 0;
    std::uint64_t record_count = 0;
    read_sample sample;
    std::uint64_t available_memory = 0;  // what the run may still fill; 0: unknown
    unsigned workers = 0;
    std::uint64_t batch_bytes = 0;
};

enum class read_way : std::uint8_t { map, positioned };

struct read_choice {
    read_way way = read_way::positioned;
    bool prefetch = false;  // positioned reads ask for each batch's blocks first
};

read_choice choose_reads(const read_facts& facts);

// The paths, each from its own file. A map can be refused (a tight
// address-space limit, say), which is no error: the run then reads otherwise.
enum class path_opening : std::uint8_t { opened, refused, out_of_memory };
path_opening open_map_reads(const read_run& run, std::uint64_t image_size, bool ask_ahead,
                            read_path& path);
path_opening open_positioned_reads(const read_run& run, bool ask_ahead, read_path& path);
// Reads the blocks, which must come in ascending order of their offsets
// (blocks that overlap or repeat included), from a stream: the image as
// the run gives it, or as context names it (a system_file).
bool open_stream_reads(const read_run& run, const read_sample& sample, void* context,
                       read_path& path);

// Whether the image can be read only once, from its start to its end: all
// but regular files and block devices (which are read at offsets) and
// folders (which fail as they are read), and a regular file whose positioned
// reads fail because it can be read only in order.
bool reads_as_stream(const platform::system_file& image);

// A run's interrupt check: the settings' own, else the system's.
inline bool (*interrupt_check(const pipeline_settings& settings))()
{
    return settings.interrupted != nullptr ? settings.interrupted : platform::interrupt_requested;
}

// How much of each record a run keeps for its consumer: at least the
// block_entry, at most the whole record.
inline std::size_t kept_record_size(const pipeline_settings& settings)
{
    return std::clamp(settings.kept_record_bytes, block_entry{}.size(), table_record_size);
}

// A run that an interrupt cut short ended by the interrupt, unless the
// consumer stopped it and so has reported it already.
pipeline_result ended(bool (*interrupted)(), pipeline_end end);

// Whether a block of this status ends a run with these settings (its
// other statuses are handed to the consumer).
bool ends_the_run(const pipeline_settings& settings, block_status status);

// The scheduler (pipeline.cpp): hash_blocks with the path that open gives
// for the run (tests open paths of their own).
pipeline_result hash_blocks_through(record_file& table, const platform::system_file* image,
                                    const pipeline_settings& settings,
                                    const batch_consumer& consume, read_path_opener open,
                                    void* context);

// A record of the table as the run over a stream sorts it, by the offset of
// its block: 12 bytes, for a table in another order than its blocks'.
struct sorted_record {
    std::uint32_t offset = 0;
    std::uint16_t length = 0;
    std::uint16_t index_high = 0;  // its index in the table: bits 32 to 47
    std::uint32_t index_low = 0;   // and bits 0 to 31
};

inline std::uint64_t sorted_index(const sorted_record& record)
{
    return std::uint64_t{record.index_high} << 32 | record.index_low;
}

// What a run goes through beside the table and the image: the path that
// open gives, and where the records come from.
struct run_plan {
    read_path_opener open = nullptr;
    void* context = nullptr;
    // Records from this array, in its order, as the block_entry of each
    // (kept_record_bytes 6), instead of the table's own.
    const sorted_record* sorted = nullptr;
    std::uint64_t sorted_count = 0;
    // For a stream: the bytes it is read to (run_progress::total).
    std::uint64_t stream_total = 0;
    // At most this many batches in flight; 0: the pipeline's own number.
    std::size_t most_batches = 0;
};

pipeline_result hash_blocks_planned(record_file& table, const platform::system_file* image,
                                    const pipeline_settings& settings,
                                    const batch_consumer& consume, const run_plan& plan);

// hash_blocks for an image that is a stream, through open (open_stream_reads,
// or a test's): a table in ascending order of its blocks' offsets in one
// pass, as the stream goes by; any other first sorted by offset and hashed
// in that order, its results kept (16 digest bytes and a status a record)
// and then handed to the consumer in record order, as from a file.
pipeline_result hash_blocks_from_stream(record_file& table, const platform::system_file* image,
                                        const pipeline_settings& settings,
                                        const batch_consumer& consume,
                                        read_path_opener open = open_stream_reads,
                                        void* context = nullptr);

}  // namespace engine
