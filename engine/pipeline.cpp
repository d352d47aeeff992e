#include "pipeline.h"

#include "platform/cpus.h"
#include "platform/files.h"
#include "platform/interrupts.h"
#include "platform/memory.h"
#include "sha1.h"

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
// How often a waiting calling thread looks for an interrupt.
constexpr auto interrupt_poll = std::chrono::milliseconds(20);
// How long the end of a run waits for workers to notice it; one that is still
// blocked in a read by then is left behind.
constexpr auto worker_grace = std::chrono::milliseconds(250);
constexpr std::uint64_t no_batch = std::numeric_limits<std::uint64_t>::max();

std::atomic<bool> abandoned_workers{false};

template <typename T> std::unique_ptr<T[], free_deleter> allocate_array(std::size_t count)
{
    return std::unique_ptr<T[], free_deleter>(static_cast<T*>(std::malloc(count * sizeof(T))));
}

struct batch_slot {
    std::uint64_t sequence = 0;
    std::uint64_t first_record = 0;
    std::size_t count = 0;
    byte_buffer records;  // batch_records records
    std::unique_ptr<block_digest[], free_deleter> digests;
    std::unique_ptr<block_status[], free_deleter> statuses;
    // Results, written by whoever hashes the batch.
    std::size_t hashed = 0;  // records done, a failing one included
    bool failed = false;     // the last record done ends the run
    bool aborted = false;    // given up because the run is ending
    int error_number = 0;
    bool done = false;  // guarded by the run's lock
};

bool allocate_slot(batch_slot& slot, std::size_t record_size)
{
    slot.records = allocate_bytes(batch_records * record_size);
    slot.digests = allocate_array<block_digest>(batch_records);
    slot.statuses = allocate_array<block_status>(batch_records);
    return slot.records && slot.digests && slot.statuses;
}

// The map of the image that the readers read from, where the run has one.
struct image_map {
    platform::mapped_file map;

    image_map() = default;
    image_map(const image_map&) = delete;
    image_map& operator=(const image_map&) = delete;
    ~image_map() { platform::unmap(map); }
};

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
    bool past_end_stops = true;
    std::size_t record_size = table_record_size;  // bytes kept of each record
    // Each worker reads the image through a descriptor of its own: threads
    // that share one open file contend for its reference count on every
    // read. Owned here, so that a worker left behind can never read a file
    // that reuses the number of a closed one.
    std::unique_ptr<platform::system_file[]> images;  // one per worker
    std::unique_ptr<image_reader[]> readers;  // one per worker and one for the calling thread
    image_map image;                          // where the run reads from a map
    const platform::system_file* image_file = nullptr;
    bool prefetch = false;  // reads block by block ask for a batch's blocks first

    batch_slot& slot_of(std::uint64_t sequence) const { return slots[sequence % capacity]; }
};

bool should_abort(const shared_run& run, const batch_slot& slot)
{
    return run.ending.load(std::memory_order_relaxed) ||
           slot.sequence > run.last_needed.load(std::memory_order_relaxed) ||
           platform::interrupt_requested();
}

struct batch_work {
    shared_run& run;
    batch_slot& slot;
    image_reader& reader;
    std::size_t next = 0;  // the record in hand
};

// Hashes the batch's records from work.next on, up to its end, a record that
// ends the run, or an abort.
void hash_records(batch_work& work)
{
    shared_run& run = work.run;
    batch_slot& slot = work.slot;
    const std::size_t record_size = run.record_size;
    const std::span<const std::uint8_t> records(slot.records.get(), slot.count * record_size);
    for (; work.next < slot.count; ++work.next) {
        const std::size_t i = work.next;
        if (should_abort(run, slot)) {
            slot.aborted = true;
            return;
        }
        const std::size_t at = i * record_size;
        const block_entry entry = block_entry_from_record(records.data() + at);
        block_read got = read_block(work.reader, entry, records.subspan(at), record_size);
        if (got.status == block_status::hashed &&
            !compute_sha1(got.bytes, block_length(entry), slot.digests[i]))
            got.status = block_status::sha1_failed;
        slot.statuses[i] = got.status;
        slot.hashed = i + 1;
        if (got.status != block_status::hashed &&
            (got.status != block_status::past_end || run.past_end_stops)) {
            slot.failed = true;
            slot.error_number = got.error_number;
            return;
        }
    }
}

// Asks for every block of the batch at once, so that the device has them
// all to read, in its own order, while the first is read and hashed.
void prefetch_blocks(const shared_run& run, const batch_slot& slot, const image_reader& reader)
{
    for (std::size_t i = 0; i < slot.count; ++i) {
        const block_entry entry = block_entry_from_record(slot.records.get() + i * run.record_size);
        if (block_length(entry) > 0)
            platform::prefetch(*reader.file, block_offset(entry), block_length(entry));
    }
}

void hash_batch(shared_run& run, batch_slot& slot, image_reader& reader)
{
    slot.hashed = 0;
    slot.failed = false;
    slot.aborted = false;
    batch_work work{run, slot, reader, 0};
    if (reader.map == nullptr) {
        if (run.prefetch)
            prefetch_blocks(run, slot, reader);
        hash_records(work);
        return;
    }
    // A mapped page faults where its file has been cut short by another
    // process, or can't be read. From there on this reader reads block by
    // block, which says which, so that it meets no such page again.
    if (!platform::run_guarded(
            [](void* context) { hash_records(*static_cast<batch_work*>(context)); }, &work)) {
        reader.map = nullptr;
        hash_records(work);
    }
}

void run_worker(shared_run& run, image_reader& reader)
{
    std::unique_lock lock(run.lock);
    while (true) {
        run.work_ready.wait(lock, [&] { return run.stopping || run.claimed < run.filled; });
        if (run.stopping)
            break;
        batch_slot& slot = run.slot_of(run.claimed++);
        lock.unlock();
        hash_batch(run, slot, reader);
        lock.lock();
        slot.done = true;
        if (slot.failed && slot.sequence < run.last_needed.load(std::memory_order_relaxed))
            run.last_needed.store(slot.sequence, std::memory_order_relaxed);
        if (slot.sequence == run.awaited)
            run.batch_done.notify_one();
    }
    --run.running;
    run.batch_done.notify_one();
    lock.unlock();
    end_sha1_thread();
}

// Copies the next records of the table into slot, up to a batch's worth.
// Gives false when the table could not be read; the records copied before
// that still form a batch.
bool fill_slot(batch_slot& slot, std::size_t record_size, block_table& table,
               std::uint64_t& next_record, table_read& failure)
{
    const auto record_count = static_cast<std::uint64_t>(table.record_count);
    slot.first_record = next_record;
    slot.count = 0;
    std::uint64_t bytes = 0;
    while (slot.count < batch_records && bytes < batch_bytes && next_record < record_count) {
        std::span<const std::uint8_t> records;
        failure = read_records(table, next_record, records);
        if (failure.status != table_read_status::complete)
            return false;
        for (std::size_t at = 0;
             at < records.size() && slot.count < batch_records && bytes < batch_bytes;
             at += table_record_size) {
            std::copy_n(records.data() + at, record_size,
                        slot.records.get() + slot.count * record_size);
            bytes += block_length(block_entry_from_record(records.data() + at));
            ++slot.count;
            ++next_record;
        }
    }
    return true;
}

// The calling thread's side of a run.
struct run_driver {
    shared_run& run;
    block_table& table;
    std::uint64_t next_record = 0;
    bool table_done = false;
    table_read table_failure;      // when the table ended in a failure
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
        if (static_cast<std::int64_t>(driver.next_record) >= driver.table.record_count) {
            driver.table_done = true;
            break;
        }
        // Only the first pass over the ring allocates, before any worker starts,
        // so that shrinking the ring here can't move a batch that is in use.
        if (run.filled == run.allocated && run.allocated < run.capacity) {
            if (!allocate_slot(run.slots[run.allocated], run.record_size)) {
                if (run.allocated == 0)
                    return false;
                run.capacity = run.allocated;
                continue;
            }
            ++run.allocated;
        }
        batch_slot& slot = run.slot_of(run.filled);
        const bool read = fill_slot(slot, run.record_size, driver.table, driver.next_record,
                                    driver.table_failure);
        if (!read)
            driver.table_done = true;
        if (slot.count == 0)
            break;
        const std::lock_guard guard(run.lock);
        slot.sequence = run.filled;
        slot.done = false;
        ++run.filled;
        run.work_ready.notify_one();
    }
    return true;
}

// Chooses how the run reads the image, from the records in the ring: where a
// map is worth it, touching it allocates nothing (no holes, not in memory)
// and it can be had, every reader reads from it; else blocks are read one
// by one, each batch's asked for at once where memory allows. The memory
// is what the run may still fill: what the system has available and what
// the cgroup's limit leaves beside the others in it.
void choose_reads(shared_run& run, const block_table& table, const platform::system_file& image,
                  unsigned cpus)
{
    const std::uint64_t memory = platform::available_memory();
    // Blocks asked for ahead stay in the cache until they are read: with
    // little memory they would press each other out first.
    run.prefetch = memory / 8 > std::uint64_t{cpus} * batch_bytes;
    platform::file_kind kind = platform::file_kind::other;
    std::int64_t size = 0;
    if (!platform::describe_file(image, kind, size) || kind != platform::file_kind::regular ||
        size <= 0)
        return;
    std::uint64_t sampled_records = 0;
    std::uint64_t sampled_bytes = 0;
    for (std::uint64_t sequence = 0; sequence < run.filled; ++sequence) {
        const batch_slot& slot = run.slot_of(sequence);
        for (std::size_t i = 0; i < slot.count; ++i) {
            sampled_bytes +=
                block_length(block_entry_from_record(slot.records.get() + i * run.record_size));
        }
        sampled_records += slot.count;
    }
    const auto image_size = static_cast<std::uint64_t>(size);
    if (!worth_mapping(image_size, static_cast<std::uint64_t>(table.record_count), sampled_records,
                       sampled_bytes, memory) ||
        platform::mapping_may_allocate(image) ||
        !platform::map_for_reading(image, image_size, run.image.map))
        return;
    run.readers[0].map = &run.image.map;
}

// Starts worker number index with a reader of its own; gives false when it
// can't be started.
bool start_worker(shared_run& run, const platform::system_file& image, unsigned index,
                  std::thread& thread)
{
    image_reader& reader = run.readers[index + 1];
    platform::reopen_for_reading(image, run.images[index]);
    if (!run.images[index].is_open() || !prepare_image_reader(run.images[index], reader))
        return false;
    reader.map = run.readers[0].map;
    {
        const std::lock_guard guard(run.lock);
        ++run.running;
    }
    bool failed = false;
    try {
        thread = std::thread(run_worker, std::ref(run), std::ref(reader));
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
unsigned start_workers(shared_run& run, const platform::system_file& image, unsigned wanted,
                       std::unique_ptr<std::thread[]>& threads)
{
    threads.reset(new (std::nothrow) std::thread[wanted]);
    run.images.reset(new (std::nothrow) platform::system_file[wanted]);
    if (!threads || !run.images)
        return 0;
    struct starting {
        shared_run& run;
        const platform::system_file& image;
        unsigned wanted;
        std::thread* threads;
        unsigned started = 0;
    } start{run, image, wanted, threads.get()};
    // Interrupts must reach the calling thread, which alone can end the run.
    platform::start_threads_without_interrupts(
        [](void* context) {
            auto& at = *static_cast<starting*>(context);
            while (at.started < at.wanted &&
                   start_worker(at.run, at.image, at.started, at.threads[at.started]))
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
        abandoned_workers.store(true);
        (void)run_owner.release();  // still in use by the blocked worker
    }
}

// A run that an interrupt cut short ended by the interrupt, unless the
// consumer stopped it and so has reported it already.
pipeline_result ended(pipeline_end end)
{
    pipeline_result result;
    result.end = platform::interrupt_requested() && end != pipeline_end::stopped_by_consumer
                     ? pipeline_end::interrupted
                     : end;
    return result;
}

// From a map, a block that the last page of an image cut short by another
// process still holds, but whose bytes the file no longer has, reads as
// zeros without a fault. So where the image shrank, each batch is held
// against its size now, as positioned reads would have seen it.
void hold_against_image_size(shared_run& run, batch_slot& slot)
{
    platform::file_kind kind = platform::file_kind::other;
    std::int64_t size = 0;
    if (run.image.map.bytes == nullptr || !platform::describe_file(*run.image_file, kind, size) ||
        static_cast<std::uint64_t>(size) >= run.image.map.size)
        return;
    const auto now = static_cast<std::uint64_t>(size);
    for (std::size_t i = 0; i < slot.hashed; ++i) {
        const block_entry entry = block_entry_from_record(slot.records.get() + i * run.record_size);
        if (slot.statuses[i] != block_status::hashed || block_length(entry) == 0 ||
            std::uint64_t{block_offset(entry)} + block_length(entry) <= now)
            continue;
        slot.statuses[i] = block_status::past_end;
        if (run.past_end_stops) {
            slot.hashed = i + 1;
            slot.failed = true;
            slot.error_number = 0;
            return;
        }
    }
}

// Waits for a batch that workers hash; gives false on an interrupt.
bool wait_for_batch(shared_run& run, const batch_slot& slot)
{
    std::unique_lock lock(run.lock);
    run.awaited = slot.sequence;
    while (!slot.done) {
        run.batch_done.wait_for(lock, interrupt_poll);
        if (platform::interrupt_requested())
            return false;
    }
    run.awaited = no_batch;
    return true;
}

pipeline_result drive(run_driver& driver, unsigned workers, const batch_consumer& consume)
{
    shared_run& run = driver.run;
    while (true) {
        if (!refill(driver))
            return ended(pipeline_end::out_of_memory);
        if (driver.next_batch == run.filled)
            break;
        batch_slot& slot = run.slot_of(driver.next_batch);
        if (workers == 0) {
            hash_batch(run, slot, run.readers[0]);
        } else if (!wait_for_batch(run, slot)) {
            return ended(pipeline_end::interrupted);
        }
        if (slot.aborted)
            return ended(pipeline_end::interrupted);
        hold_against_image_size(run, slot);

        hashed_batch batch;
        batch.first_record = slot.first_record;
        batch.count = slot.failed ? slot.hashed - 1 : slot.hashed;
        batch.records = slot.records.get();
        batch.record_size = run.record_size;
        batch.digests = slot.digests.get();
        batch.statuses = slot.statuses.get();
        if (batch.count > 0 && !consume(batch))
            return ended(pipeline_end::stopped_by_consumer);
        if (slot.failed) {
            pipeline_result result = ended(pipeline_end::block_failed);
            result.record = slot.first_record + slot.hashed - 1;
            result.entry =
                block_entry_from_record(slot.records.get() + (slot.hashed - 1) * run.record_size);
            result.status = slot.statuses[slot.hashed - 1];
            result.error_number = slot.error_number;
            return result;
        }
        ++driver.next_batch;
    }
    if (driver.table_failure.status != table_read_status::complete) {
        pipeline_result result = ended(pipeline_end::table_failed);
        result.table = driver.table_failure;
        return result;
    }
    return ended(pipeline_end::finished);
}

}  // namespace

pipeline_result hash_blocks(block_table& table, const platform::system_file& image,
                            const pipeline_settings& settings, const batch_consumer& consume)
{
    const unsigned cpus = settings.jobs != 0 ? settings.jobs : platform::usable_cpu_count();
    std::unique_ptr<shared_run> run_owner(new (std::nothrow) shared_run);
    if (!run_owner)
        return ended(pipeline_end::out_of_memory);
    shared_run& run = *run_owner;
    run.past_end_stops = settings.past_end_stops;
    run.record_size =
        std::clamp(settings.kept_record_bytes, block_entry{}.size(), table_record_size);
    run.capacity = cpus > 1 ? std::size_t{cpus} * batches_per_worker : 1;
    run.slots.reset(new (std::nothrow) batch_slot[run.capacity]);
    run.readers.reset(new (std::nothrow) image_reader[std::size_t{cpus} + 1]);
    if (!run.slots || !run.readers || !prepare_image_reader(image, run.readers[0]))
        return ended(pipeline_end::out_of_memory);

    run_driver driver{run, table, 0, false, table_read{}, 0};
    if (!refill(driver))
        return ended(pipeline_end::out_of_memory);
    run.image_file = &image;
    choose_reads(run, table, image, cpus);
    // Threads only where there is more than one batch of work, and never more
    // than there are batches.
    unsigned workers = 0;
    std::unique_ptr<std::thread[]> threads;
    if (cpus > 1 && run.filled > 1) {
        const auto wanted = static_cast<unsigned>(std::min<std::uint64_t>(cpus, run.filled));
        workers = start_workers(run, image, wanted, threads);
    }

    const pipeline_result result = drive(driver, workers, consume);
    if (workers > 0)
        stop_workers(run_owner, threads.get(), workers);
    end_sha1_thread();
    return result;
}

bool workers_left_running()
{
    return abandoned_workers.load();
}
