// A run in the order of the blocks' offsets, for a path that reads the
// image once from its start to its end (the stream's, front to back): a
// table in that order goes through the scheduler as it is, in constant
// memory. Any other, once a record out of order is met, is read whole into
// an array of its records' offsets, lengths and indexes (12 bytes a
// record), sorted by offset and hashed in that order into a store of each
// record's 16 digest bytes and status (17 bytes a record); then the table
// is read again in record order and handed to the consumer from the store,
// with the same bytes, statuses and lowest failing record as a run in table
// order.
#include "platform/files.h"
#include "platform/interrupts.h"
#include "record_source.h"
#include "scheduler.h"

#include "engine/heap_buffer.h"
#include "engine/image_size.h"
#include "engine/record_file.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace engine {

namespace {

// Records handed to the consumer at once from the store.
constexpr std::size_t delivered_records = 4096;
// Batches in flight at most: a path that reads the image in order copies
// each batch's blocks (up to about 1 MiB), and the calling thread, which
// reads, sets the pace; a few batches more than it takes to keep hashing
// while it reads.
constexpr std::size_t ordered_batches = 16;

// What the table's order is, and what a whole read of it came to: the
// look's where the table is in order, the sort's where it is not.
struct table_order {
    bool ascending = true;  // every block with bytes starts where or after the one before
    table_read read;
};

// Goes through the table's records as they come, to its end or the first
// that is out of order: the sort reads the table then, and tells the rest.
bool look_at_order(record_file& table, bool (*interrupted)(), table_order& order)
{
    const auto count = static_cast<std::uint64_t>(table.record_count());
    std::uint64_t last_offset = 0;
    for (std::uint64_t index = 0; index < count;) {
        if (interrupted())
            return false;
        std::span<const std::uint8_t> records;
        order.read.failure = read_records(table, index, records);
        if (order.read.failure.status != record_read_status::complete)
            break;
        for (std::size_t at = 0; at < records.size(); at += table_record_size) {
            const block_entry entry = block_entry_from_record(records.data() + at);
            const std::uint16_t length = block_length(entry);
            if (length == 0)
                continue;
            if (block_offset(entry) < last_offset) {
                order.ascending = false;
                return true;
            }
            last_offset = block_offset(entry);
            order.read.end = std::max(order.read.end, std::uint64_t{last_offset} + length);
        }
        index += records.size() / table_record_size;
        order.read.records = index;
    }
    return true;
}

// Each record's result, by its index in the table.
struct record_store {
    std::unique_ptr<std::uint8_t[], free_deleter> digests;  // stored_digest_size bytes each
    std::unique_ptr<block_status[], free_deleter> statuses;
    // The error of the last record whose status is read_failed, given to
    // every such record: a stream fails once, and nothing after it can be
    // read (front to back, each read that fails may tell its own, and the
    // last is told for all).
    int read_error = 0;
};

bool store_batch(record_store& store, const sorted_record* sorted, const hashed_batch& batch)
{
    for (std::size_t i = 0; i < batch.count; ++i) {
        const std::uint64_t index = sorted_index(sorted[batch.first_record + i]);
        store.statuses[index] = batch.statuses[i];
        if (batch.statuses[i] == block_status::hashed) {
            std::copy_n(batch.digests[i].data(), stored_digest_size,
                        store.digests.get() + index * stored_digest_size);
        } else if (batch.statuses[i] == block_status::read_failed && batch.read_errors != nullptr) {
            store.read_error = batch.read_errors[i];
        }
    }
    return true;
}

// The buffers of one batch handed to the consumer from the store.
struct delivery {
    byte_buffer records;
    std::unique_ptr<block_digest[], free_deleter> digests;
    std::unique_ptr<block_status[], free_deleter> statuses;
    std::unique_ptr<int[], free_deleter> read_errors;
    hashed_batch batch;  // over the buffers
};

bool allocate_delivery(delivery& buffers, std::size_t record_size,
                       const pipeline_settings& settings, std::int64_t stream_length)
{
    buffers.records = allocate_bytes(delivered_records * record_size);
    buffers.digests = allocate_array<block_digest>(delivered_records);
    buffers.statuses = allocate_array<block_status>(delivered_records);
    buffers.read_errors = allocate_array<int>(delivered_records);
    hashed_batch& batch = buffers.batch;
    batch.records = buffers.records.get();
    batch.record_size = record_size;
    batch.digests = buffers.digests.get();
    batch.statuses = buffers.statuses.get();
    batch.read_errors = settings.read_failed_stops ? nullptr : buffers.read_errors.get();
    batch.stream_length = stream_length;
    return buffers.records && buffers.digests && buffers.statuses && buffers.read_errors;
}

// Adds record (the table's record index) to the delivery, with its result
// from the store.
void add_to_delivery(delivery& buffers, const std::uint8_t* record, std::uint64_t index,
                     const record_store& store)
{
    hashed_batch& batch = buffers.batch;
    const block_status status = store.statuses[index];
    std::copy_n(record, batch.record_size, buffers.records.get() + batch.count * batch.record_size);
    block_digest& digest = buffers.digests[batch.count];
    digest.fill(0);
    if (status == block_status::hashed) {
        std::copy_n(store.digests.get() + index * stored_digest_size, stored_digest_size,
                    digest.data());
    }
    buffers.statuses[batch.count] = status;
    buffers.read_errors[batch.count] = status == block_status::read_failed ? store.read_error : 0;
    ++batch.count;
}

// Fills the delivery with the table's records from next on, up to its size
// or count, each with its result from the store; stops at the first record
// whose status ends the run, or where the table can't be read. Gives that
// end (its record, entry and status), else finished.
pipeline_result fill_delivery(record_file& table, const record_store& store, std::uint64_t count,
                              const pipeline_settings& settings, delivery& buffers,
                              std::uint64_t& next)
{
    pipeline_result failed;
    failed.end = pipeline_end::finished;
    while (buffers.batch.count < delivered_records && next < count) {
        std::span<const std::uint8_t> records;
        failed.table = read_records(table, next, records);
        if (failed.table.status != record_read_status::complete) {
            failed.end = pipeline_end::table_failed;
            return failed;
        }
        for (std::size_t at = 0;
             at < records.size() && buffers.batch.count < delivered_records && next < count;
             at += table_record_size, ++next) {
            const std::uint8_t* record = records.data() + at;
            const block_status status = store.statuses[next];
            if (ends_the_run(settings, status)) {
                failed.end = pipeline_end::block_failed;
                failed.record = next;
                failed.entry = block_entry_from_record(record);
                failed.status = status;
                failed.error_number = status == block_status::read_failed ? store.read_error : 0;
                return failed;
            }
            add_to_delivery(buffers, record, next, store);
        }
    }
    return failed;
}

// Hands the table's first count records to the consumer in record order,
// each with its result from the store; ends at the first record whose
// status ends the run.
pipeline_result deliver(record_file& table, const record_store& store, std::uint64_t count,
                        std::int64_t stream_length, const pipeline_settings& settings,
                        bool (*interrupted)(), const batch_consumer& consume)
{
    delivery buffers;
    if (!allocate_delivery(buffers, kept_record_size(settings), settings, stream_length))
        return ended_or_interrupted(interrupted, pipeline_end::out_of_memory);
    for (std::uint64_t next = 0; next < count;) {
        if (interrupted())
            return ended_by(pipeline_end::interrupted);
        buffers.batch.first_record = next;
        buffers.batch.count = 0;
        pipeline_result failed = fill_delivery(table, store, count, settings, buffers, next);
        if (buffers.batch.count > 0 && !consume(buffers.batch))
            return ended_by(pipeline_end::stopped_by_consumer);
        if (failed.end != pipeline_end::finished) {
            failed.end = ended_or_interrupted(interrupted, failed.end).end;
            return failed;
        }
    }
    return ended_or_interrupted(interrupted, pipeline_end::finished);
}

// Where the whole image is digested, the progress display counts up to its
// size, where that is known (a file, a device), for it is read to its end.
std::uint64_t progress_total(const platform::system_file* image, const table_order& order,
                             const pipeline_settings& settings)
{
    if (settings.image_digests == 0 || image == nullptr)
        return order.read.end;
    const std::int64_t size = image_size_now(*image, -1);
    return size >= 0 ? std::max(order.read.end, static_cast<std::uint64_t>(size)) : order.read.end;
}

// Reads the table's records (those before any that can't be read: order
// tells how many) and sorts them by their blocks' offsets, then hashes them
// in that order into the store, every record's result kept: whatever
// fails, the consumer hears of it in record order. Gives the run's result:
// finished, or how it ended (a failing record by its index in the table).
pipeline_result hash_sorted(record_file& table, table_order& order,
                            const platform::system_file* image, const pipeline_settings& settings,
                            run_plan& plan, record_store& store)
{
    const auto interrupted = interrupt_check(settings);
    auto sorted = allocate_array<sorted_record>(static_cast<std::uint64_t>(table.record_count()));
    if (!sorted)
        return ended_or_interrupted(interrupted, pipeline_end::out_of_memory);
    if (interrupted())
        return ended_by(pipeline_end::interrupted);
    // The sort's own second array is let go before the store is had: 28
    // bytes a record at most while sorting (4 its threads' counts), 29 once
    // hashing.
    order.read = sort_records(table, sorted.get(), static_cast<std::uint64_t>(table.record_count()),
                              settings.jobs, interrupted);
    if (order.read.interrupted)
        return ended_by(pipeline_end::interrupted);
    const std::uint64_t count = order.read.records;
    plan.progress_total = progress_total(image, order, settings);
    store.digests = allocate_array<std::uint8_t>(count * stored_digest_size);
    store.statuses = allocate_array<block_status>(count);
    if (!store.digests || !store.statuses)
        return ended_or_interrupted(interrupted, pipeline_end::out_of_memory);

    pipeline_settings sorted_settings = settings;
    sorted_settings.past_end_stops = false;
    sorted_settings.read_failed_stops = false;
    sorted_settings.kept_record_bytes = block_entry{}.size();
    sorted_records in_order{sorted.get(), count};
    plan.records = records_in_offset_order(in_order);
    const sorted_record* order_of = sorted.get();
    pipeline_result hashed = schedule_blocks(
        image, sorted_settings,
        [&](const hashed_batch& batch) { return store_batch(store, order_of, batch); }, plan);
    if (hashed.end != pipeline_end::finished) {
        if (hashed.end == pipeline_end::block_failed)  // SHA-1 failed
            hashed.record = sorted_index(sorted[hashed.record]);
        hashed.read_from_start = true;
        hashed.sorted_by_offset = true;
    }
    return hashed;
}

}  // namespace

pipeline_result hash_blocks_in_offset_order(record_file& table, const platform::system_file* image,
                                            const pipeline_settings& settings,
                                            const batch_consumer& consume, read_path_opener open,
                                            void* context)
{
    const auto interrupted = interrupt_check(settings);
    table_order order;
    if (!look_at_order(table, interrupted, order))
        return ended_by(pipeline_end::interrupted);
    run_plan plan;
    plan.open = open;
    plan.context = context;
    plan.most_batches = ordered_batches;
    if (order.ascending) {
        plan.progress_total = progress_total(image, order, settings);
        plan.records = records_in_table_order(table);
        pipeline_result result = schedule_blocks(image, settings, consume, plan);
        result.read_from_start = true;
        return result;
    }

    record_store store;
    const pipeline_result hashed = hash_sorted(table, order, image, settings, plan, store);
    if (hashed.end != pipeline_end::finished)
        return hashed;
    pipeline_result result = deliver(table, store, order.read.records, hashed.stream_length,
                                     settings, interrupted, consume);
    if (result.end == pipeline_end::finished &&
        order.read.failure.status != record_read_status::complete) {
        result.end = pipeline_end::table_failed;
        result.table = order.read.failure;
    }
    result.read_from_start = true;
    result.stream_length = hashed.stream_length;
    result.read_path = hashed.read_path;
    result.read_path_reason = hashed.read_path_reason;
    result.sorted_by_offset = true;
    result.worker_threads = hashed.worker_threads;
    result.digests = hashed.digests;
    return result;
}

pipeline_result digest_image(const platform::system_file& image, const pipeline_settings& settings)
{
    const run_choice choice = choose_whole_image_run(image);
    run_plan plan;
    plan.open = choice.open;
    plan.context = choice.context;
    plan.progress_total = progress_total(&image, table_order{}, settings);
    plan.most_batches = ordered_batches;
    sorted_records none;
    plan.records = records_in_offset_order(none);
    pipeline_result result = schedule_blocks(
        &image, settings, [](const hashed_batch&) { return true; }, plan);
    result.read_from_start = true;
    return result;
}

}  // namespace engine
