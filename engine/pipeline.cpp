// The scheduler: batches cut from the table, handed to workers and back to
// the consumer in record order. How their blocks are read is the read
// path's (read_path.h).
#include "engine/pipeline.h"
#include "platform/errors.h"

#include "engine/sha1.h"
#include "platform/cpus.h"
#include "platform/files.h"
#include "platform/interrupts.h"
#include "read_path.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace engine {

namespace {

// Enough records that handing a batch of tiny blocks over costs little
// against hashing it: with 512, the calling thread spent its time waking
// workers that had run dry.
constexpr std::size_t batch_records = 4096;
// Enough work to make the hand-over cost nothing, small enough that every
// worker gets batches of a table of large blocks.
constexpr std::uint64_t batch_bytes = std::uint64_t{1} << 20;
// Batches in flight for each worker: enough that none waits for the calling
// thread, few enough that memory stays small.
constexpr std::size_t batches_per_worker = 4;
// How often a waiting calling thread looks for an interrupt, and tells how
// far the run has got.
constexpr auto interrupt_poll = std::chrono::milliseconds(20);
// How long the end of a run waits for workers to notice it; one that is still
// blocked in a read by then is left behind.
constexpr auto worker_grace = std::chrono::milliseconds(250);
constexpr std::uint64_t no_batch = std::numeric_limits<std::uint64_t>::max();

std::atomic<bool> abandoned_workers{false};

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
    unsigned running = 0;       // workers not yet finished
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
    std::uint64_t stream_total = 0;  // run_plan's
    // One for each reader: the calling thread's, then the workers'.
    std::unique_ptr<reader_count[]> counts;
    unsigned count_slots = 0;
    // How the blocks are read. Its state, with the readers, lives as long as
    // the run: a worker left behind may still use it.
    read_path path;
    bool path_open = false;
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
    // A stream's bytes go by as they are read, up to the end of the last
    // block; what is read after that only lets its writer finish.
    if (run.path_open && run.path.stream != nullptr) {
        done.total = run.stream_total;
        done.bytes = std::min(run.path.stream(run.path.run).bytes, run.stream_total);
    }
    run.progress(run.progress_context, done);
}

void tell_progress_while_waiting(void* context)
{
    tell_progress(*static_cast<shared_run*>(context), false);
}

// The image's length as a stream tells it: -1 for a file, or a stream whose
// end has not been read.
std::int64_t stream_length(const shared_run& run)
{
    if (!run.path_open || run.path.stream == nullptr)
        return -1;
    const stream_reading reading = run.path.stream(run.path.run);
    return reading.ended ? static_cast<std::int64_t>(reading.bytes) : -1;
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

void run_worker(shared_run& run, void* reader, unsigned reader_index)
{
    std::unique_lock lock(run.lock);
    while (true) {
        run.work_ready.wait(lock, [&] { return run.stopping || run.claimed < run.filled; });
        if (run.stopping)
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
    --run.running;
    run.batch_done.notify_one();
    lock.unlock();
    end_sha1_thread();
}

// Where the run's records come from: the table, or the sorted array of a
// run_plan.
struct record_source {
    record_file& table;
    const sorted_record* sorted = nullptr;
    std::uint64_t count = 0;  // records
};

// Copies the next sorted records' block entries into kept, up to a batch's
// worth.
void fill_sorted(read_batch& batch, std::uint8_t* kept, std::size_t record_size,
                 const record_source& source, std::uint64_t& next_record)
{
    std::uint64_t bytes = 0;
    for (; batch.count < batch_records && bytes < batch_bytes && next_record < source.count;
         ++batch.count, ++next_record) {
        const sorted_record& record = source.sorted[next_record];
        std::uint8_t* at = kept + batch.count * record_size;
        for (int k = 0; k < 4; ++k)
            at[k] = static_cast<std::uint8_t>(record.offset >> (8 * k));
        at[4] = static_cast<std::uint8_t>(record.length);
        at[5] = static_cast<std::uint8_t>(record.length >> 8);
        bytes += record.length;
    }
}

// Copies the next records of the source into slot, up to a batch's worth.
// Gives false when the table could not be read; the records copied before
// that still form a batch.
bool fill_slot(read_batch& batch, std::uint8_t* kept, std::size_t record_size,
               const record_source& source, std::uint64_t& next_record, record_read& failure)
{
    const std::uint64_t record_count = source.count;
    record_file& table = source.table;
    batch.first_record = next_record;
    batch.count = 0;
    if (source.sorted != nullptr) {
        fill_sorted(batch, kept, record_size, source, next_record);
        return true;
    }
    std::uint64_t bytes = 0;
    while (batch.count < batch_records && bytes < batch_bytes && next_record < record_count) {
        std::span<const std::uint8_t> records;
        failure = read_records(table, next_record, records);
        if (failure.status != record_read_status::complete)
            return false;
        for (std::size_t at = 0;
             at < records.size() && batch.count < batch_records && bytes < batch_bytes;
             at += table_record_size) {
            std::copy_n(records.data() + at, record_size, kept + batch.count * record_size);
            bytes += block_length(block_entry_from_record(records.data() + at));
            ++batch.count;
            ++next_record;
        }
    }
    return true;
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

// Puts batches into the ring until it is full or the table is done. Slots
// get their buffers as they are first needed; if memory runs out, the ring
// stays at the slots it has.
bool refill(run_driver& driver)
{
    shared_run& run = driver.run;
    while (!driver.table_done && run.filled - driver.next_batch < run.capacity &&
           run.filled <= run.last_needed.load(std::memory_order_relaxed)) {
        if (driver.next_record >= driver.source.count) {
            driver.table_done = true;
            break;
        }
        // A path that reads on this thread (a stream) would read on.
        if (run.interrupted())
            break;
        // Only the first pass over the ring allocates, before any worker starts,
        // so that shrinking the ring here can't move a batch that is in use.
        if (run.filled == run.allocated && run.allocated < run.capacity) {
            if (!allocate_slot(run.slots[run.allocated], run.allocated, run.record_size)) {
                if (run.allocated == 0)
                    return false;
                run.capacity = run.allocated;
                continue;
            }
            ++run.allocated;
        }
        batch_slot& slot = run.slot_of(run.filled);
        const bool read = fill_slot(slot.batch, slot.records.get(), run.record_size, driver.source,
                                    driver.next_record, driver.table_failure);
        if (!read)
            driver.table_done = true;
        if (slot.batch.count == 0)
            break;
        slot.batch.sequence = run.filled;
        // The first batches are staged once the path is open (open_path).
        if (run.path_open && run.path.stage != nullptr && !run.path.stage(run.path.run, slot.batch))
            return false;
        const std::lock_guard guard(run.lock);
        slot.done = false;
        ++run.filled;
        run.work_ready.notify_one();
    }
    return true;
}

// Opens the run's read path from what the batches in the ring show, before
// any worker starts, and stages those batches.
bool open_path(shared_run& run, std::uint64_t record_count, const platform::system_file* image,
               unsigned cpus, read_path_opener open, void* context)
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
    shape.waiting = tell_progress_while_waiting;
    shape.waiting_context = &run;
    if (!open(shape, sample, context, run.path))
        return false;
    run.path_open = true;
    if (run.path.stage != nullptr) {
        for (std::uint64_t sequence = 0; sequence < run.filled; ++sequence) {
            if (!run.path.stage(run.path.run, run.slot_of(sequence).batch))
                return false;
        }
    }
    return true;
}

// Starts worker number index with a reader of its own; gives false when it
// can't be started.
bool start_worker(shared_run& run, unsigned index, std::thread& thread)
{
    void* reader = run.path.open_reader(run.path.run, index + 1);
    if (reader == nullptr)
        return false;
    {
        const std::lock_guard guard(run.lock);
        ++run.running;
    }
    bool failed = false;
    try {
        thread = std::thread(run_worker, std::ref(run), reader, index + 1);
    } catch (const std::system_error&) {
        failed = true;
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    if (failed) {
        const std::lock_guard guard(run.lock);
        --run.running;
    }
    return !failed;
}

// Starts up to wanted workers, each with a reader of its own, and gives the
// number started; a thread that can't be started leaves the run to the rest.
unsigned start_workers(shared_run& run, unsigned wanted, std::unique_ptr<std::thread[]>& threads)
{
    threads.reset(new (std::nothrow) std::thread[wanted]);
    if (!threads)
        return 0;
    struct starting {
        shared_run& run;
        unsigned wanted;
        std::thread* threads;
        unsigned started = 0;
    } start{run, wanted, threads.get()};
    // Interrupts must reach the calling thread, which alone can end the run.
    platform::start_threads_without_interrupts(
        [](void* context) {
            auto& at = *static_cast<starting*>(context);
            while (at.started < at.wanted &&
                   start_worker(at.run, at.started, at.threads[at.started]))
                ++at.started;
        },
        &start);
    return start.started;
}

// Ends the workers: those that notice within the grace period are joined;
// if one stays blocked in a read, all are left to the end of the process,
// with the run's state.
void stop_workers(std::unique_ptr<shared_run>& run_owner, std::thread* threads, unsigned started)
{
    shared_run& run = *run_owner;
    run.ending.store(true, std::memory_order_relaxed);
    bool all_stopped = false;
    {
        std::unique_lock lock(run.lock);
        run.stopping = true;
        run.work_ready.notify_all();
        all_stopped = run.batch_done.wait_for(lock, worker_grace, [&] { return run.running == 0; });
    }
    for (unsigned i = 0; i < started; ++i) {
        if (all_stopped) {
            threads[i].join();
        } else {
            threads[i].detach();
        }
    }
    if (!all_stopped) {
        const std::lock_guard guard(abandoned_lock);
        run.next_abandoned = abandoned_runs;
        abandoned_runs = run_owner.release();  // still in use by the blocked worker
        abandoned_workers.store(true);
    }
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
    while (true) {
        if (!refill(driver))
            return ended(run.interrupted, pipeline_end::out_of_memory);
        if (driver.next_batch == run.filled)
            break;
        batch_slot& slot = run.slot_of(driver.next_batch);
        if (workers == 0) {
            hash_batch(run, slot, calling_reader, 0);
        } else if (!wait_for_batch(run, slot)) {
            return ended(run.interrupted, pipeline_end::interrupted);
        }
        if (slot.aborted)
            return ended(run.interrupted, pipeline_end::interrupted);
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
        batch.stream_length = stream_length(run);
        if (batch.count > 0 && !consume(batch))
            return ended(run.interrupted, pipeline_end::stopped_by_consumer);
        tell_progress(run, false);
        if (done.failed) {
            pipeline_result result = ended(run.interrupted, pipeline_end::block_failed);
            result.record = done.first_record + done.hashed - 1;
            result.entry = batch_entry(done, done.hashed - 1);
            result.status = done.statuses[done.hashed - 1];
            result.error_number = done.error_number;
            return result;
        }
        ++driver.next_batch;
    }
    if (driver.table_failure.status != record_read_status::complete) {
        pipeline_result result = ended(run.interrupted, pipeline_end::table_failed);
        result.table = driver.table_failure;
        return result;
    }
    return ended(run.interrupted, pipeline_end::finished);
}

}  // namespace

pipeline_result ended(bool (*interrupted)(), pipeline_end end)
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

pipeline_result hash_blocks_planned(record_file& table, const platform::system_file* image,
                                    const pipeline_settings& settings,
                                    const batch_consumer& consume, const run_plan& plan)
{
    const auto interrupted = interrupt_check(settings);
    const unsigned cpus = settings.jobs != 0 ? settings.jobs : platform::usable_cpu_count();
    std::unique_ptr<shared_run> run_owner(new (std::nothrow) shared_run);
    if (!run_owner)
        return ended(interrupted, pipeline_end::out_of_memory);
    shared_run& run = *run_owner;
    run.interrupted = interrupted;
    run.stops.past_end_stops = settings.past_end_stops;
    run.stops.read_failed_stops = settings.read_failed_stops;
    run.progress = settings.progress;
    run.progress_context = settings.progress_context;
    run.progress_told = std::chrono::steady_clock::now();
    run.stream_total = plan.stream_total;
    run.count_slots = cpus + 1;
    run.counts.reset(new (std::nothrow) reader_count[run.count_slots]);
    if (!run.counts)
        return ended(interrupted, pipeline_end::out_of_memory);
    run.record_size = kept_record_size(settings);
    run.capacity = cpus > 1 ? std::size_t{cpus} * batches_per_worker : 1;
    if (plan.most_batches != 0)
        run.capacity = std::min(run.capacity, plan.most_batches);
    run.slots.reset(new (std::nothrow) batch_slot[run.capacity]);
    if (!run.slots)
        return ended(interrupted, pipeline_end::out_of_memory);

    record_source source{table, plan.sorted,
                         plan.sorted != nullptr ? plan.sorted_count
                                                : static_cast<std::uint64_t>(table.record_count())};
    run_driver driver{run, source, 0, false, record_read{}, 0};
    if (!refill(driver) || !open_path(run, source.count, image, cpus, plan.open, plan.context))
        return ended(interrupted, pipeline_end::out_of_memory);
    void* calling_reader = run.path.open_reader(run.path.run, 0);
    if (calling_reader == nullptr)
        return ended(interrupted, pipeline_end::out_of_memory);
    // Threads only where there is more than one batch of work, and never more
    // than there are batches.
    unsigned workers = 0;
    std::unique_ptr<std::thread[]> threads;
    if (cpus > 1 && run.filled > 1) {
        const auto wanted = static_cast<unsigned>(std::min<std::uint64_t>(cpus, run.filled));
        workers = start_workers(run, wanted, threads);
    }

    pipeline_result result = drive(driver, workers, calling_reader, consume);
    if (result.end == pipeline_end::finished)
        tell_progress(run, true);
    result.stream = run.path.stream != nullptr;
    result.stream_length = stream_length(run);
    if (workers > 0)
        stop_workers(run_owner, threads.get(), workers);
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
    return hash_blocks_planned(table, image, settings, consume, plan);
}

bool workers_left_running()
{
    return abandoned_workers.load();
}

}  // namespace engine
