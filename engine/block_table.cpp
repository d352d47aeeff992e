/*
 * Opens a table of fixed-size records and serves it through one buffered chunk, so that a walk in
 * order costs one read for each chunk, not each record. open_block_table must succeed first, since
 * it sets the file, record count and buffer that read_records uses. sum_block_lengths walks the
 * whole table through read_records.
 */
#include "block_table.h"
#include "platform/errors.h"
#include "platform/files.h"

#include <algorithm>

table_open_status open_block_table(const char* name, block_table& table)
{
    table.name = name;
    const platform::open_outcome opened = platform::open_for_reading(name, table.file);
    if (opened != platform::open_outcome::opened) {
        table.open_error = platform::last_system_error();
        return opened == platform::open_outcome::missing_or_denied ? table_open_status::unusable
                                                                   : table_open_status::failed;
    }
    platform::file_kind kind = platform::file_kind::other;
    if (!platform::describe_file(table.file, kind, table.size)) {
        table.open_error = platform::last_system_error();
        return table_open_status::failed;
    }
    if (kind != platform::file_kind::regular) {
        // No system call failed for the other kinds, so they record 0.
        table.open_error = kind == platform::file_kind::folder ? platform::is_a_folder_error() : 0;
        return table_open_status::unusable;
    }
    // Rounds down: bytes after the last whole record are left out.
    table.record_count = table.size / static_cast<std::int64_t>(table_record_size);
    table.chunk = allocate_bytes(table_chunk_records * table_record_size);
    if (!table.chunk)
        return table_open_status::out_of_memory;
    return table_open_status::opened;
}

// index must be below record_count, or records_left wraps round. The span points into the chunk,
// so a later call that refills the chunk overwrites what it shows.
table_read read_records(block_table& table, std::uint64_t index,
                        std::span<const std::uint8_t>& records)
{
    if (index < table.chunk_first_record ||
        index >= table.chunk_first_record + table.chunk_records) {
        const auto records_left = static_cast<std::uint64_t>(table.record_count) - index;
        const std::uint64_t count = std::min<std::uint64_t>(records_left, table_chunk_records);
        const std::uint64_t position = index * table_record_size;
        const auto wanted = static_cast<std::size_t>(count * table_record_size);
        const std::int64_t got = platform::read_at(table.file, table.chunk.get(), wanted, position);
        if (got < 0)
            return {table_read_status::failed, index, platform::last_system_error()};
        // The division rounds down to the first record not read whole: a read from index 10 that
        // stops inside its fourth record reports 13.
        if (static_cast<std::size_t>(got) < wanted) {
            return {table_read_status::ended_early,
                    index + static_cast<std::uint64_t>(got) / table_record_size, 0};
        }
        table.chunk_first_record = index;
        table.chunk_records = count;
    }
    const std::uint64_t slot = index - table.chunk_first_record;
    // With records 100 to 149 held, index 120 gives slot 20 and the 30 records from there on.
    records = {table.chunk.get() + slot * table_record_size,
               (table.chunk_records - slot) * table_record_size};
    return {};
}

// Stops at the first read that fails or ends early and gives the sum so far, with no sign of the
// error.
std::uint64_t sum_block_lengths(block_table& table)
{
    std::uint64_t bytes = 0;
    const auto record_count = static_cast<std::uint64_t>(table.record_count);
    for (std::uint64_t index = 0; index < record_count;) {
        std::span<const std::uint8_t> records;
        if (read_records(table, index, records).status != table_read_status::complete)
            break;
        for (std::size_t at = 0; at < records.size(); at += table_record_size)
            bytes += block_length(block_entry_from_record(records.data() + at));
        index += records.size() / table_record_size;
    }
    return bytes;
}
