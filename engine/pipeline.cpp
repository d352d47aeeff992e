// The scheduler: batches cut from the records that a record_source gives,
// in a ring of slots, handed to the workers (worker_pool.h) and back to the
// consumer in record order, with the progress counted on the way. How their
// blocks are read is the read path's (read_path.h), and which path a run
// takes is read_path.cpp's.
#include "engine/pipeline.h"
#include "platform/errors.h"

#include "digest_tap.h"
#include "engine/sha1.h"
#include "platform/cpus.h"
#include "platform/files.h"
#include "platform/interrupts.h"
#include "read_path.h"
#include "scheduler.h"
#include "worker_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

namespace engine {

namespace {

// Batches in flight for each worker: enough that none waits for the calling
// thread, few enough that memory stays small.
constexpr std::size_t batches_per_worker = 4;
// How often a waiting calling thread looks for an interrupt, and tells how
// far the run has got.
constexpr auto interrupt_poll = std::chrono::milliseconds(20);
constexpr std::uint64_t no_batch = std::numeric_limits<std::uint64_t>::max();

struct shared_run;
// Runs whose workers were left blocked: never freed, and held here so that
// a leak check sees them as kept on purpose.
std::mutex abandoned_lock;
shared_run* abandoned_runs = nullptr;

struct batch_slot {
    read_batch batch;     // what the read path sees, with the results
    byte_buffer records;  // batch_records records
    std::unique_ptr<block_digest[], free_deleter> digests;
    std::unique_ptr<block_status[], free_deleter> statuses;
    std::unique_ptr<int[], free_deleter> read_errors;  // where the status is read_failed
    bool aborted = false;                              // given up because the run is ending
    bool done = false;                                 // guarded by the run's lock
};

bool allocate_slot(batch_slot& slot, std::size_t ring_slot, std::size_t record_size)
{
    slot.records = allocate_bytes(batch_records * record_size);
    slot.digests = allocate_array<block_digest>(batch_records);
    slot.statuses = allocate_array<block_status>(batch_records);
    slot.read_errors = allocate_array<int>(batch_records);
    slot.batch.ring_slot = ring_slot;
    slot.batch.records = slot.records.get();
    slot.batch.record_size = record_size;
    slot.batch.statuses = slot.statuses.get();
    return slot.records && slot.digests && slot.statuses && slot.read_errors;
}

// The records a reader has done, and their bytes: written by its thread
// alone, read by the calling thread for the progress display. A cache line
// each, so that counting costs a worker nothing.
struct alignas(64) reader_count {
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> records{0};
};

void count_done(reader_count& count, std::uint64_t bytes)
{
    count.bytes.store(count.bytes.load(std::memory_order_relaxed) + bytes,
                      std::memory_order_relaxed);
    count.records.store(count.records.load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
}

// Everything a worker touches. If a worker is left blocked in a read, this is
// deliberately never freed, so that it stays valid until the process ends.
struct shared_run {
    std::mutex lock;
    std::condition_variable work_ready;  // workers wait here for batches
    std::condition_variable batch_done;  // the calling thread waits here for results
    // The batch the calling thread waits for: only its end wakes that thread.
    std::uint64_t awaited = no_batch;
    std::unique_ptr<batch_slot[]> slots;
    std::size_t capacity = 0;   // slots in the ring
    std::size_t allocated = 0;  // slots with buffers
    std::uint64_t filled = 0;   // batches put into the ring
    std::uint64_t claimed = 0;  // batches taken by workers
    // Workers take no batch before all have been started: one that hashed at
    // once could take the calling thread's CPU for a whole time slice while
    // the rest of the threads waited to be started.
    bool started = false;
    // No batch will be put into the ring after those in it.
    bool all_filled = false;
    bool stopping = false;
    // Batches after this one are not needed: a failure in it ends the run.
    std::atomic<std::uint64_t> last_needed{no_batch};
    std::atomic<bool> ending{false};
    // Which failing blocks end the run (ends_the_run).
    pipeline_settings stops;
    std::size_t record_size = table_record_size;  // bytes kept of each record
    bool (*interrupted)() = platform::interrupt_requested;
    // The progress display's hook, and what it was last told when.
    void (*progress)(void* context, const run_progress& done) = nullptr;
    void* progress_context = nullptr;
    std::chrono::steady_clock::time_point progress_told;
    std::uint64_t progress_total = 0;  // run_plan's
    // One for each reader: the calling thread's, then the workers'.
    std::unique_ptr<reader_count[]> counts;
    unsigned count_slots = 0;
    // How the blocks are read. Its state, with the readers, lives as long as
    // the run: a worker left behind may still use it.
    read_path path;
    bool path_open = false;
    worker_pool workers;
    shared_run* next_abandoned = nullptr;

    shared_run() = default;
    shared_run(const shared_run&) = delete;
    shared_run& operator=(const shared_run&) = delete;
    ~shared_run()
    {
        if (path_open && path.close != nullptr)
            path.close(path.run);
    }

    batch_slot& slot_of(std::uint64_t sequence) const { return slots[sequence % capacity]; }
};

bool should_abort(const shared_run& run, const batch_slot& slot)
{
    return run.ending.load(std::memory_order_relaxed) ||
           slot.batch.sequence > run.last_needed.load(std::memory_order_relaxed) ||
           run.interrupted();
}

// Tells the progress hook how far the run has got, at most every
// interrupt_poll unless forced. Calling thread only.
void tell_progress(shared_run& run, bool force)
{
    if (run.progress == nullptr)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - run.progress_told < interrupt_poll)
        return;
    run.progress_told = now;
    run_progress done;
    for (unsigned i = 0; i < run.count_slots; ++i) {
        done.bytes += run.counts[i].bytes.load(std::memory_order_relaxed);
        done.records += run.counts[i].records.load(std::memory_order_relaxed);
    }
    // Where a path reads the image from its start, its bytes go by as they
    // are read, up to the end of the last block; what is read after that
    // only lets a stream's writer finish.
    if (run.path_open && run.path.position != nullptr) {
        done.total = run.progress_total;
        done.bytes = std::min(run.path.position(run.path.run).bytes, run.progress_total);
    }
    run.progress(run.progress_context, done);
}

// The image's length as a path that reads it from its start tells it: -1
// for any other, or before its end has been read.
std::int64_t read_length(const shared_run& run)
{
    if (!run.path_open || run.path.position == nullptr)
        return -1;
    const read_position position = run.path.position(run.path.run);
    return position.ended ? static_cast<std::int64_t>(position.bytes) : -1;
}

struct batch_work {
    shared_run& run;
    batch_slot& slot;
    void* reader;
    unsigned reader_index;  // 0: the calling thread
    std::size_t next = 0;   // the record in hand
};

// Hashes the batch's records from work.next on, up to its end, a record that
// ends the run, or an abort.
void hash_records(batch_work& work)
{
    shared_run& run = work.run;
    batch_slot& slot = work.slot;
    read_batch& batch = slot.batch;
    const auto read = run.path.read;
    for (; work.next < batch.count; ++work.next) {
        const std::size_t i = work.next;
        if (should_abort(run, slot)) {
            slot.aborted = true;
            return;
        }
        const block_entry entry = batch_entry(batch, i);
        block_read got = read(work.reader, batch, i);
        // A read that an interrupt cut short says nothing of the block.
        if (got.status == block_status::read_failed &&
            (platform::is_interruption(got.error_number) || run.interrupted())) {
            slot.aborted = true;
            return;
        }
        if (got.status == block_status::hashed &&
            !compute_sha1(got.bytes, block_length(entry), slot.digests[i]))
            got.status = block_status::sha1_failed;
        batch.statuses[i] = got.status;
        slot.read_errors[i] = got.status == block_status::read_failed ? got.error_number : 0;
        batch.hashed = i + 1;
        count_done(run.counts[work.reader_index], block_length(entry));
        // On a slow device a batch can take minutes: the calling thread,
        // where it hashes, tells of each block.
        if (work.reader_index == 0)
            tell_progress(run, false);
        if (ends_the_run(run.stops, got.status)) {
            batch.failed = true;
            batch.error_number = got.error_number;
            return;
        }
    }
}

void hash_batch(shared_run& run, batch_slot& slot, void* reader, unsigned reader_index)
{
    slot.batch.hashed = 0;
    slot.batch.failed = false;
    slot.aborted = false;
    batch_work work{run, slot, reader, reader_index, 0};
    // The read path may run it again, from the record reached, after its
    // guard ended it.
    run.path.hash(
        reader, slot.batch, [](void* context) { hash_records(*static_cast<batch_work*>(context)); },
        &work);
}

void run_worker(void* context, void* reader, unsigned reader_index)
{
    shared_run& run = *static_cast<shared_run*>(context);
    // With every batch taken, a worker ends while the others hash their
    // last batches, rather than after them: ending the threads held up the
    // calling thread. But one whose path lets go of its share at the end
    // waits for the run's end: letting go of a map's pages while the
    // others still hash slowed them, and the calling thread, by as much.
    const bool ends_early = run.path.finish == nullptr;
    std::unique_lock lock(run.lock);
    while (true) {
        run.work_ready.wait(lock, [&] {
            return run.stopping ||
                   (run.started && (run.claimed < run.filled || (run.all_filled && ends_early)));
        });
        if (run.stopping || run.claimed == run.filled)
            break;
        batch_slot& slot = run.slot_of(run.claimed++);
        lock.unlock();
        hash_batch(run, slot, reader, reader_index);
        lock.lock();
        slot.done = true;
        const std::uint64_t sequence = slot.batch.sequence;
        if (slot.batch.failed && sequence < run.last_needed.load(std::memory_order_relaxed))
            run.last_needed.store(sequence, std::memory_order_relaxed);
        if (sequence == run.awaited)
            run.batch_done.notify_one();
    }
    // Counted before the workers could take a batch, under this lock.
    const unsigned workers = run.workers.started;
    lock.unlock();
    if (run.path.finish != nullptr)
        run.path.finish(reader, reader_index, workers);
    end_sha1_thread();
}

// Copies the next records of the source into the batch, up to a batch's
// worth. Gives false when the table could not be read; the records copied
// before that still form a batch.
bool fill_batch(read_batch& batch, std::uint8_t* kept, std::size_t record_size,
                const record_source& source, std::uint64_t& next_record, record_read& failure)
{
    batch.first_record = next_record;
    failure = source.fill(source.state, next_record, kept, record_size, batch_records, batch_bytes,
                          batch.count);
    next_record += batch.count;
    return failure.status == record_read_status::complete;
}

// The calling thread's side of a run.
struct run_driver {
    shared_run& run;
    record_source source;
    std::uint64_t next_record = 0;
    bool table_done = false;
    record_read table_failure;     // when the table ended in a failure
    std::uint64_t next_batch = 0;  // the next batch for the consumer
};

// Stages a batch through the path, telling how far the run has got while
// the path gives pending. Gives the run's end where staging ends it (out of
// memory, an interrupt), else none.
std::optional<pipeline_end> stage_batch(shared_run& run, read_batch& batch)
{
    while (true) {
        switch (run.path.stage(run.path.run, batch)) {
        case staging::staged:
            return std::nullopt;
        case staging::out_of_memory:
            return pipeline_end::out_of_memory;
        case staging::pending:
            break;
        }
        if (run.interrupted())
            return pipeline_end::interrupted;
        tell_progress(run, false);
    }
}

// Puts batches into the ring until it is full or the records are done.
// Slots get their buffers as they are first needed; if memory runs out, the
// ring stays at the slots it has. Gives the run's end where that ends it
// (no memory for a first slot, or staging), else none.
std::optional<pipeline_end> refill(run_driver& driver)
{
    shared_run& run = driver.run;
    while (!driver.table_done && run.filled - driver.next_batch < run.capacity &&
           run.filled <= run.last_needed.load(std::memory_order_relaxed)) {
        if (driver.next_record >= driver.source.count) {
            driver.table_done = true;
            break;
        }
        // Only the first pass over the ring allocates, before any worker starts,
        // so that shrinking the ring here can't move a batch that is in use.
        if (run.filled == run.allocated && run.allocated < run.capacity) {
            if (!allocate_slot(run.slots[run.allocated], run.allocated, run.record_size)) {
                if (run.allocated == 0)
                    return pipeline_end::out_of_memory;
                run.capacity = run.allocated;
                continue;
            }
            ++run.allocated;
        }
        batch_slot& slot = run.slot_of(run.filled);
        const bool read = fill_batch(slot.batch, slot.records.get(), run.record_size, driver.source,
                                     driver.next_record, driver.table_failure);
        if (!read || driver.next_record >= driver.source.count)
            driver.table_done = true;
        if (slot.batch.count == 0)
            break;
        slot.batch.sequence = run.filled;
        // The first batches are staged once the path is open (open_path).
        if (run.path_open && run.path.stage != nullptr) {
            if (const auto end = stage_batch(run, slot.batch))
                return end;
        }
        const std::lock_guard guard(run.lock);
        slot.done = false;
        ++run.filled;
        run.work_ready.notify_one();
    }
    if (driver.table_done && !run.all_filled) {
        const std::lock_guard guard(run.lock);
        run.all_filled = true;
        run.work_ready.notify_all();
    }
    return std::nullopt;
}

// The tap as a read path feeds it.
digest_feed feed_of(digest_tap* tap)
{
    digest_feed feed;
    if (tap == nullptr)
        return feed;
    feed.digests = tap;
    feed.bytes = [](void* digests, std::uint64_t offset, const std::uint8_t* bytes,
                    std::size_t length) {
        tap_bytes(*static_cast<digest_tap*>(digests), offset, bytes, length);
    };
    feed.read_failed = [](void* digests, std::uint64_t offset, int error_number) {
        tap_read_failed(*static_cast<digest_tap*>(digests), offset, error_number);
    };
    feed.ended = [](void* digests, std::uint64_t offset) {
        tap_ended(*static_cast<digest_tap*>(digests), offset);
    };
    return feed;
}

// Opens the run's read path from what the batches in the ring show, before
// any worker starts, and stages those batches. Gives the run's end where
// that ends it, else none.
std::optional<pipeline_end> open_path(shared_run& run, std::uint64_t record_count,
                                      const platform::system_file* image, unsigned cpus,
                                      const run_plan& plan, digest_tap* tap)
{
    read_sample sample;
    for (std::uint64_t sequence = 0; sequence < run.filled; ++sequence)
        add_to_sample(sample, run.slot_of(sequence).batch);
    read_run shape;
    shape.image = image;
    shape.record_count = record_count;
    shape.workers = cpus;
    shape.ring_slots = run.capacity;
    shape.batch_bytes = batch_bytes;
    shape.record_size = run.record_size;
    shape.past_end_stops = run.stops.past_end_stops;
    shape.interrupted = run.interrupted;
    shape.digests = feed_of(tap);
    if (!plan.open(shape, sample, plan.context, run.path))
        return pipeline_end::out_of_memory;
    run.path_open = true;
    if (run.path.stage != nullptr) {
        for (std::uint64_t sequence = 0; sequence < run.filled; ++sequence) {
            if (const auto end = stage_batch(run, run.slot_of(sequence).batch))
                return end;
        }
    }
    return std::nullopt;
}

void* open_worker_reader(void* context, unsigned index)
{
    const shared_run& run = *static_cast<const shared_run*>(context);
    return run.path.open_reader(run.path.run, index);
}

// Tells the workers that the run is ending.
void wake_workers(void* context)
{
    shared_run& run = *static_cast<shared_run*>(context);
    run.ending.store(true, std::memory_order_relaxed);
    const std::lock_guard guard(run.lock);
    run.stopping = true;
    run.work_ready.notify_all();
}

// Ends the workers; a run whose workers were left running is never freed.
void end_workers(std::unique_ptr<shared_run>& run_owner)
{
    shared_run& run = *run_owner;
    if (stop_workers(run.workers, wake_workers, &run))
        return;
    const std::lock_guard guard(abandoned_lock);
    run.next_abandoned = abandoned_runs;
    abandoned_runs = run_owner.release();  // still in use by the blocked worker
}

// Waits for a batch that workers hash, telling meanwhile how far they have
// got; gives false on an interrupt.
bool wait_for_batch(shared_run& run, const batch_slot& slot)
{
    std::unique_lock lock(run.lock);
    run.awaited = slot.batch.sequence;
    while (!slot.done) {
        run.batch_done.wait_for(lock, interrupt_poll);
        if (run.interrupted())
            return false;
        if (!slot.done && run.progress != nullptr) {
            lock.unlock();
            tell_progress(run, false);
            lock.lock();
        }
    }
    run.awaited = no_batch;
    return true;
}

pipeline_result drive(run_driver& driver, unsigned workers, void* calling_reader,
                      const batch_consumer& consume)
{
    shared_run& run = driver.run;
    // With no records, one empty batch is staged all the same, once the
    // digests' threads run: a path that reads the image from its start then
    // reads it to its end, for its length, its writer and the digests.
    if (driver.source.count == 0 && run.path.stage != nullptr) {
        read_batch none;
        if (const auto end = stage_batch(run, none))
            return ended_or_interrupted(run.interrupted, *end);
    }
    while (true) {
        if (const auto end = refill(driver))
            return ended_or_interrupted(run.interrupted, *end);
        if (driver.next_batch == run.filled)
            break;
        batch_slot& slot = run.slot_of(driver.next_batch);
        if (workers == 0) {
            hash_batch(run, slot, calling_reader, 0);
        } else if (!wait_for_batch(run, slot)) {
            return ended_by(pipeline_end::interrupted);
        }
        if (slot.aborted)
            return ended_by(pipeline_end::interrupted);
        const read_batch& done = slot.batch;
        if (run.path.settle != nullptr)
            run.path.settle(run.path.run, slot.batch);

        hashed_batch batch;
        batch.first_record = done.first_record;
        batch.count = done.failed ? done.hashed - 1 : done.hashed;
        batch.records = done.records;
        batch.record_size = run.record_size;
        batch.digests = slot.digests.get();
        batch.statuses = done.statuses;
        batch.read_errors = run.stops.read_failed_stops ? nullptr : slot.read_errors.get();
        batch.stream_length = read_length(run);
        if (batch.count > 0 && !consume(batch))
            return ended_or_interrupted(run.interrupted, pipeline_end::stopped_by_consumer);
        tell_progress(run, false);
        if (done.failed) {
            pipeline_result result =
                ended_or_interrupted(run.interrupted, pipeline_end::block_failed);
            result.record = done.first_record + done.hashed - 1;
            result.entry = batch_entry(done, done.hashed - 1);
            result.status = done.statuses[done.hashed - 1];
            result.error_number = done.error_number;
            return result;
        }
        ++driver.next_batch;
    }
    if (driver.table_failure.status != record_read_status::complete) {
        pipeline_result result = ended_or_interrupted(run.interrupted, pipeline_end::table_failed);
        result.table = driver.table_failure;
        return result;
    }
    return ended_or_interrupted(run.interrupted, pipeline_end::finished);
}

// A regular file's digests hold only for the file it was from the run's
// start to its end: bytes cut off or written during the read leave them
// of bytes it no longer holds (or never held whole).
void hold_digests_to_file(image_digests& digests, const platform::system_file* image,
                          const platform::file_state& before)
{
    if (image == nullptr || before.kind != platform::file_kind::regular ||
        (digests.lost != digests_lost::no && digests.lost != digests_lost::not_read_whole))
        return;
    platform::file_state after;
    const bool looked = platform::look_at_file(*image, after);
    if (looked && after.size == before.size && after.modified == before.modified &&
        (digests.lost != digests_lost::no ||
         digests.bytes == static_cast<std::uint64_t>(before.size)))
        return;
    digests.lost = digests_lost::changed;
    digests.values = {};
}

}  // namespace

pipeline_result ended_or_interrupted(bool (*interrupted)(), pipeline_end end)
{
    pipeline_result result;
    result.end =
        interrupted() && end != pipeline_end::stopped_by_consumer ? pipeline_end::interrupted : end;
    return result;
}

bool ends_the_run(const pipeline_settings& settings, block_status status)
{
    switch (status) {
    case block_status::hashed:
        return false;
    case block_status::past_end:
        return settings.past_end_stops;
    case block_status::read_failed:
        return settings.read_failed_stops;
    case block_status::sha1_failed:
        break;
    }
    return true;
}

namespace {

// The run's state, its counters and its ring of batches; null where there is
// no memory for them.
std::unique_ptr<shared_run> start_shared_run(const pipeline_settings& settings,
                                             const run_plan& plan, unsigned cpus,
                                             bool (*interrupted)())
{
    std::unique_ptr<shared_run> run_owner(new (std::nothrow) shared_run);
    if (!run_owner)
        return nullptr;
    shared_run& run = *run_owner;
    run.interrupted = interrupted;
    run.stops.past_end_stops = settings.past_end_stops;
    run.stops.read_failed_stops = settings.read_failed_stops;
    run.progress = settings.progress;
    run.progress_context = settings.progress_context;
    run.progress_told = std::chrono::steady_clock::now();
    run.progress_total = plan.progress_total;
    run.count_slots = cpus + 1;
    run.counts.reset(new (std::nothrow) reader_count[run.count_slots]);
    if (!run.counts)
        return nullptr;
    run.record_size = kept_record_size(settings);
    run.capacity = cpus > 1 ? std::size_t{cpus} * batches_per_worker : 1;
    if (plan.most_batches != 0)
        run.capacity = std::min(run.capacity, plan.most_batches);
    run.slots.reset(new (std::nothrow) batch_slot[run.capacity]);
    if (!run.slots)
        return nullptr;
    return run_owner;
}

// Puts the run's first batches into the ring, opens its read path over them
// and the calling thread's reader. Gives the run's end where that ends it,
// else none.
std::optional<pipeline_end> open_run(run_driver& driver, const platform::system_file* image,
                                     unsigned cpus, const run_plan& plan, digest_tap* tap,
                                     void*& calling_reader)
{
    shared_run& run = driver.run;
    if (const auto end = refill(driver))
        return end;
    if (const auto end = open_path(run, plan.records.count, image, cpus, plan, tap))
        return end;
    calling_reader = run.path.open_reader(run.path.run, 0);
    if (calling_reader == nullptr)
        return pipeline_end::out_of_memory;
    return std::nullopt;
}

// Starts the run's workers: threads only where there is more than one batch
// of work, and never more than there are batches. Gives how many started.
unsigned start_run_workers(shared_run& run, unsigned cpus)
{
    if (cpus <= 1 || run.filled <= 1)
        return 0;
    const auto wanted = static_cast<unsigned>(std::min<std::uint64_t>(cpus, run.filled));
    const unsigned started =
        start_workers(run.workers, wanted, open_worker_reader, run_worker, &run);
    const std::lock_guard guard(run.lock);
    run.started = true;
    run.work_ready.notify_all();
    return started;
}

// What the result tells of how the run went, for the caller and --debug.
void tell_how_it_ran(pipeline_result& result, const shared_run& run, unsigned workers)
{
    result.read_from_start = run.path.position != nullptr;
    result.stream_length = read_length(run);
    result.read_path = run.path.name;
    result.read_path_reason = run.path.reason;
    result.worker_threads = workers;
}

}  // namespace

pipeline_result schedule_blocks(const platform::system_file* image,
                                const pipeline_settings& settings, const batch_consumer& consume,
                                const run_plan& plan)
{
    const auto interrupted = interrupt_check(settings);
    const unsigned cpus = settings.jobs != 0 ? settings.jobs : platform::usable_cpu_count();
    std::unique_ptr<shared_run> run_owner = start_shared_run(settings, plan, cpus, interrupted);
    if (!run_owner)
        return ended_or_interrupted(interrupted, pipeline_end::out_of_memory);
    shared_run& run = *run_owner;

    // The whole image's digests, on threads of their own where the run may
    // use more than one CPU; finished however the run ends.
    digest_tap* tap = nullptr;
    platform::file_state image_before;
    if (settings.image_digests != 0 && image != nullptr &&
        !platform::look_at_file(*image, image_before))
        image_before.kind = platform::file_kind::other;
    if (settings.image_digests != 0) {
        tap = start_digest_tap(settings.image_digests);
        if (tap == nullptr) {
            pipeline_result result = ended_or_interrupted(interrupted, pipeline_end::out_of_memory);
            result.digests.asked = settings.image_digests;
            result.digests.lost = digests_lost::out_of_memory;
            return result;
        }
    }
    const auto with_digests = [&tap, image, &image_before](pipeline_result result) {
        if (tap != nullptr) {
            result.digests = finish_digest_tap(std::exchange(tap, nullptr));
            hold_digests_to_file(result.digests, image, image_before);
        }
        return result;
    };

    run_driver driver{run, plan.records, 0, false, record_read{}, 0};
    void* calling_reader = nullptr;
    if (const auto end = open_run(driver, image, cpus, plan, tap, calling_reader))
        return with_digests(ended_or_interrupted(interrupted, *end));
    const unsigned workers = start_run_workers(run, cpus);
    // The digests' threads last: the run's ring, read path and workers come
    // first.
    if (tap != nullptr)
        thread_digest_tap(*tap, cpus);

    pipeline_result result = with_digests(drive(driver, workers, calling_reader, consume));
    if (result.end == pipeline_end::finished)
        tell_progress(run, true);
    tell_how_it_ran(result, run, workers);
    if (workers > 0)
        end_workers(run_owner);
    end_sha1_thread();
    return result;
}

pipeline_result hash_blocks_through(record_file& table, const platform::system_file* image,
                                    const pipeline_settings& settings,
                                    const batch_consumer& consume, read_path_opener open,
                                    void* context)
{
    run_plan plan;
    plan.open = open;
    plan.context = context;
    plan.records = records_in_table_order(table);
    return schedule_blocks(image, settings, consume, plan);
}

pipeline_result hash_blocks(record_file& table, const platform::system_file& image,
                            const pipeline_settings& settings, const batch_consumer& consume)
{
    image_facts facts;
    const run_choice choice = choose_run(image, table, settings.image_digests != 0, facts);
    if (choice.offset_order) {
        return hash_blocks_in_offset_order(table, &image, settings, consume, choice.open,
                                           choice.context);
    }
    return hash_blocks_through(table, &image, settings, consume, choice.open, choice.context);
}

}  // namespace engine
