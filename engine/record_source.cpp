#include "record_source.h"

#include "platform/cpus.h"
#include "platform/interrupts.h"

#include "engine/heap_buffer.h"
#include "util/radix_sort.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

namespace engine {

namespace {

// Copies records from the table's chunk into kept, from slot copied on, up
// to most records or the record that brings bytes to most_bytes; gives how
// many. A size known here (the block_entry that most runs keep) is copied
// inline, by memcpy (the buffers never overlap): std::copy_n became a call
// to memmove for each record, which cost the calling thread more than the
// rest of a record's way to a worker.
template <std::size_t fixed_size>
std::size_t copy_records(const std::uint8_t* records, std::size_t count, std::uint8_t* kept,
                         std::size_t copied, std::size_t most, std::uint64_t& bytes,
                         std::uint64_t most_bytes, std::size_t record_size = fixed_size)
{
    const std::size_t size = fixed_size != 0 ? fixed_size : record_size;
    std::size_t taken = 0;
    for (; taken < count && copied + taken < most && bytes < most_bytes; ++taken) {
        const std::uint8_t* record = records + taken * table_record_size;
        std::memcpy(kept + (copied + taken) * size, record, size);
        bytes += block_length(block_entry_from_record(record));
    }
    return taken;
}

record_read fill_from_table(void* state, std::uint64_t first, std::uint8_t* kept,
                            std::size_t record_size, std::size_t most, std::uint64_t most_bytes,
                            std::size_t& copied)
{
    auto& table = *static_cast<record_file*>(state);
    const auto record_count = static_cast<std::uint64_t>(table.record_count());
    copied = 0;
    std::uint64_t bytes = 0;
    std::uint64_t next = first;
    while (copied < most && bytes < most_bytes && next < record_count) {
        std::span<const std::uint8_t> records;
        const record_read failure = read_records(table, next, records);
        if (failure.status != record_read_status::complete)
            return failure;
        const std::size_t chunk_records = records.size() / table_record_size;
        const std::size_t taken =
            record_size == block_entry{}.size()
                ? copy_records<block_entry{}.size()>(records.data(), chunk_records, kept, copied,
                                                     most, bytes, most_bytes)
                : copy_records<0>(records.data(), chunk_records, kept, copied, most, bytes,
                                  most_bytes, record_size);
        copied += taken;
        next += taken;
    }
    return {};
}

record_read fill_from_sorted(void* state, std::uint64_t first, std::uint8_t* kept,
                             std::size_t record_size, std::size_t most, std::uint64_t most_bytes,
                             std::size_t& copied)
{
    const auto& sorted = *static_cast<const sorted_records*>(state);
    copied = 0;
    std::uint64_t bytes = 0;
    for (std::uint64_t next = first; copied < most && bytes < most_bytes && next < sorted.count;
         ++copied, ++next) {
        const sorted_record& record = sorted.records[next];
        std::uint8_t* at = kept + copied * record_size;
        for (int k = 0; k < 4; ++k)
            at[k] = static_cast<std::uint8_t>(record.offset >> (8 * k));
        at[4] = static_cast<std::uint8_t>(record.length);
        at[5] = static_cast<std::uint8_t>(record.length >> 8);
        bytes += record.length;
    }
    return {};
}

// Sorts records that are in record order by their offsets, ties by record,
// so that the run reads alike each time: two stable passes of 16 bits each,
// which take a fraction of a comparison sort's time, split over the run's
// threads for a large table (the disk waits meanwhile), with a second array
// as large; where that can't be had, a comparison sort in place, and where
// the threads' counts can't, one thread.
void sort_by_offset(sorted_record* sorted, std::uint64_t count, unsigned jobs)
{
    auto other = allocate_array<sorted_record>(count);
    // The run's threads (jobs, or one for each CPU it may use); so the sort
    // with its second array stays within 32 bytes a record.
    unsigned threads = util::radix_sort_threads(count, jobs, platform::usable_cpu_count);
    auto counts = allocate_array<util::radix_counts>(threads);
    if (!counts && threads > 1) {
        threads = 1;
        counts = allocate_array<util::radix_counts>(1);
    }
    if (!other || !counts) {
        std::sort(sorted, sorted + count, [](const sorted_record& a, const sorted_record& b) {
            return a.offset != b.offset ? a.offset < b.offset : sorted_index(a) < sorted_index(b);
        });
        return;
    }
    const auto size = static_cast<std::size_t>(count);  // allocate_array took it
    // Its threads, like the workers, leave interrupts to the calling thread.
    const std::span<sorted_record> result = util::parallel_radix_sort(
        std::span(sorted, size), std::span(other.get(), size), std::span(counts.get(), threads),
        UINT32_MAX, [](const sorted_record& record) { return record.offset; },
        platform::start_threads_without_interrupts);
    // Keys of 32 bits take two passes, which end in sorted; an odd count
    // would end in other.
    if (result.data() != sorted)
        std::copy_n(result.data(), size, sorted);
}

}  // namespace

record_source records_in_table_order(record_file& table)
{
    return {static_cast<std::uint64_t>(table.record_count()), fill_from_table, &table};
}

table_read sort_records(record_file& table, sorted_record* sorted, std::uint64_t most,
                        unsigned jobs, bool (*interrupted)())
{
    table_read read;
    std::uint64_t& index = read.records;
    while (index < most) {
        if (interrupted()) {
            read.interrupted = true;
            return read;
        }
        std::span<const std::uint8_t> records;
        read.failure = read_records(table, index, records);
        if (read.failure.status != record_read_status::complete)
            break;
        for (std::size_t at = 0; at < records.size() && index < most;
             at += table_record_size, ++index) {
            const block_entry entry = block_entry_from_record(records.data() + at);
            const std::uint16_t length = block_length(entry);
            sorted[index] = {block_offset(entry), length, static_cast<std::uint16_t>(index >> 32),
                             static_cast<std::uint32_t>(index)};
            if (length != 0)
                read.end = std::max(read.end, std::uint64_t{block_offset(entry)} + length);
        }
    }
    sort_by_offset(sorted, index, jobs);
    return read;
}

record_source records_in_offset_order(sorted_records& sorted)
{
    return {sorted.count, fill_from_sorted, &sorted};
}

}  // namespace engine
