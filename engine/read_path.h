// How the blocks of an image reach the worker that hashes them: a read
// path. The scheduler (scheduler.h) cuts the table into batches, schedules
// them and hands them over in record order; how their blocks are fetched
// sits behind this interface (struct read_path), each way in a file of its
// own:
//
//   read_map.cpp            from a map of the image, with its fault recovery
//                           and the hold against an image cut short
//   read_positioned.cpp     positioned reads, joined where blocks lie close,
//                           each batch's blocks asked for ahead
//   read_stream.cpp         an image that can be read only once, from its
//                           start to its end (a pipe, a FIFO)
//   read_front_to_back.cpp  a regular file mostly not in memory, read once
//                           from its start to its end in large positioned
//                           reads
//
// The last two read on the calling thread as each batch is staged, and
// share the placement of each batch's blocks in the bytes read
// (batch_placement.h). Either may serve the whole image's digests
// (digest_feed), as any path may that reads every byte of the image in
// order.
//
// Which path a run takes is decided in read_path.cpp alone: choose_run
// says whether the run goes in table order or in the order of the blocks'
// offsets (which a path that reads from the image's start needs), and
// through which opener, by one rule, choose_order; the opener of a file in
// table order (choose_read_path) picks the map or positioned reads by
// another, choose_reads.
//
// A new way of reading goes in a file of its own (read_<name>.cpp, added to
// engine/CMakeLists.txt) with an open_<name>_reads function declared below,
// and takes its place in the rules (choose_reads and choose_read_path for a
// run in table order; a run_order, its case in choose_order and its opener
// in choice_of for one in the blocks' order, and for one that serves the
// digests); no scheduler file changes.
#pragma once

#include "engine/pipeline.h"
#include "engine/record_file.h"
#include "engine/records.h"
#include "platform/files.h"
#include "platform/interrupts.h"

#include <cstddef>
#include <cstdint>
#include <optional>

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

// How far a path that reads the image from its start has got in it.
struct read_position {
    std::uint64_t bytes = 0;  // read so far
    bool ended = false;       // its end has been read: bytes is its length
};

enum class staging : std::uint8_t {
    staged,
    pending,  // more to read first: call again for the same batch
    out_of_memory,
};

// A path: a small table of functions over state of its own. Each hook
// runs on the calling thread (C) or on a worker (W), and any but open_reader,
// hash and read may be null where the path has nothing to do there.
struct read_path {
    void* run = nullptr;  // the path's own state for the run
    // C, before the run's first batch is hashed: a reader for the calling
    // thread (index 0), and for each worker (index 1 on) before it starts;
    // null when it can't be had.
    void* (*open_reader)(void* run, unsigned index) = nullptr;
    // C, for each batch in order, before any worker can take it; may give
    // pending, to be called again for the same batch once the run has told
    // its progress and looked for an interrupt (a path that reads on the
    // calling thread does, after each read). The batches in the ring when
    // the path is opened are staged then, before any worker starts. A run
    // with no records stages one empty batch (ring slot 0), after the
    // digests' threads have started.
    staging (*stage)(void* run, read_batch& batch) = nullptr;
    // W, or C in a run without workers: runs work(context), which hashes
    // the batch from the record it has reached, under whatever guard the
    // path needs; a path whose guard ended it may run it again.
    void (*hash)(void* reader, read_batch& batch, void (*work)(void* context),
                 void* context) = nullptr;
    // W, from inside hash: the block of record index of the batch. A block
    // of length 0 reads nothing and never fails.
    block_read (*read)(void* reader, const read_batch& batch, std::size_t index) = nullptr;
    // C, for each batch in order once it is hashed, before the consumer
    // sees it; may turn records into failures.
    void (*settle)(void* run, read_batch& batch) = nullptr;
    // W, once on each worker (index from 1, of workers) as the run ends,
    // after its last batch: may let go of its share of what the run holds,
    // side by side with the others.
    void (*finish)(void* reader, unsigned index, unsigned workers) = nullptr;
    // C, at any time: how far a path that reads the image from its start
    // has got, for the progress display and the image's length. A path in
    // the blocks' order gives it: the progress counts up to the end of the
    // table's last block.
    read_position (*position)(const void* run) = nullptr;
    // C, at the end of the run, unless a worker was left blocked in a read:
    // then nothing of the run is ever freed.
    void (*close)(void* run) = nullptr;
    // What the path is and why the run took it, for --debug: texts that
    // live as long as the program.
    const char* name = "";
    const char* reason = "";
};

// The whole image's digests, where a run asks for them: what a path that
// serves them hands over, on the calling thread, as it reads the image once
// from its start to its end, every byte of it, with no gap skipped. A piece
// that does not follow the one before, a read that fails, or an end never
// told leaves the digests unknown, never wrong; a path that serves none
// leaves them so too. The scheduler connects it to the digest tap.
struct digest_feed {
    void* digests = nullptr;  // null: the run computes no digests of the image
    // The image's bytes from offset on, as they are read.
    void (*bytes)(void* digests, std::uint64_t offset, const std::uint8_t* bytes,
                  std::size_t length) = nullptr;
    // A read at offset failed with the system's error.
    void (*read_failed)(void* digests, std::uint64_t offset, int error_number) = nullptr;
    // The image's end has been read: it is offset bytes long.
    void (*ended)(void* digests, std::uint64_t offset) = nullptr;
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
    digest_feed digests;
};

// What the run's first batches say about its table: what the choice of a
// path goes by.
struct read_sample {
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;  // of their blocks
    // Whether every block with bytes starts where the one before it ends,
    // and whether it starts there or after it.
    bool end_to_end = true;
    bool ascending = true;
    std::uint64_t next_offset = 0;  // where the next block would start
    std::uint64_t last_offset = 0;  // where the last block with bytes starts
    bool any_block = false;         // a block with bytes has been seen
};

void add_to_sample(read_sample& sample, const read_batch& batch);

// Opens the path a run reads through, given its first batches; fills path
// and gives true, or false when there is no memory for it.
using read_path_opener = bool (*)(const read_run& run, const read_sample& sample, void* context,
                                  read_path& path);

// The opener that hash_blocks uses: the rule of choose_reads, with what the
// system says about the image and its memory; context is null, or the
// image_facts of choose_run.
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
    // What share of the image the system holds in memory (resident_share);
    // below 0: unknown.
    double resident = -1;
};

enum class read_way : std::uint8_t { map, positioned };

struct read_choice {
    read_way way = read_way::positioned;
    bool prefetch = false;    // positioned reads ask for each batch's blocks first
    const char* reason = "";  // which part of the rule decided, for --debug
};

read_choice choose_reads(const read_facts& facts);

// The paths, each from its own file. A map can be refused (a tight
// address-space limit, say), which is no error: the run then reads otherwise.
enum class path_opening : std::uint8_t { opened, refused, out_of_memory };
path_opening open_map_reads(const read_run& run, std::uint64_t image_size, bool ask_ahead,
                            read_path& path);
path_opening open_positioned_reads(const read_run& run, bool ask_ahead, read_path& path);
// The paths that read the image once from its start to its end: the
// blocks must come in ascending order of their offsets (blocks that overlap
// or repeat included: a run in offset order). Each reads the image as the
// run gives it, or as context names it (a system_file), and serves the
// digests where the run asks for them, reading the image whole and to its
// end. The stream reads what can be read only so, and to its end after the
// last block (but a character device's, which may have none), so that
// whatever writes it can finish.
bool open_stream_reads(const read_run& run, const read_sample& sample, void* context,
                       read_path& path);
// Front to back reads a regular file in large positioned reads, skipping
// long stretches that no block needs.
bool open_front_to_back_reads(const read_run& run, const read_sample& sample, void* context,
                              read_path& path);

// Whether the image can be read only once, from its start to its end: all
// but regular files and block devices (which are read at offsets) and
// folders (which fail as they are read), and a regular file whose positioned
// reads fail because it can be read only in order.
bool reads_as_stream(const platform::system_file& image);

// What the rule of choose_order looks at.
struct order_facts {
    bool stream = false;  // reads_as_stream
    // The whole image is digested: it must be read from its start to its end.
    bool whole_image = false;
    bool regular_file = false;
    bool may_allocate = true;  // holes, or a file in memory (mapping_may_allocate)
    std::uint64_t image_size = 0;
    // What share of the image the system holds in memory (resident_share);
    // below 0: unknown.
    double resident = -1;
    std::uint64_t record_count = 0;
    read_sample sample;                  // of the table's first records
    std::uint64_t available_memory = 0;  // what the run may still fill; 0: unknown
};

enum class run_order : std::uint8_t { table, stream, front_to_back };

struct order_choice {
    run_order order = run_order::table;
    const char* reason = "";  // which part of the rule decided
};

order_choice choose_order(const order_facts& facts);

// How a run goes: in table order, or first sorted by the offsets of its
// blocks (a path that reads the image once from its start), through open.
struct run_choice {
    bool offset_order = false;
    read_path_opener open = nullptr;
    void* context = nullptr;
};

// What choose_run found out about the image, for the opener it chooses;
// the caller keeps it for the run.
struct image_facts {
    double resident = -1;  // resident_share, where it was asked; below 0: unknown
    // mapping_may_allocate and available_memory, where they were asked (a
    // regular file with bytes): the opener asks no second time.
    std::optional<bool> may_allocate;
    std::uint64_t available_memory = 0;  // 0: not asked, or unknown
};

// choose_order with what the system says about the image, and the table's
// first records; whole_image: the image's digests are computed in the run.
// The opener of a run in table order (choose_read_path) is given facts as
// its context.
run_choice choose_run(const platform::system_file& image, record_file& table, bool whole_image,
                      image_facts& facts);

// The run of an image whose digests alone are computed, with no table: read
// once, every byte, from its start to its end.
run_choice choose_whole_image_run(const platform::system_file& image);

}  // namespace engine
