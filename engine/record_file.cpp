/*
 * Opens a table of fixed-size records and serves them through one chunk buffer held in the
 * record_file. A request inside the chunk costs no file access; one outside it refills the buffer,
 * so a span handed out earlier must not be used after a later read. open_record_file has to
 * succeed first, since it sets the record count and allocates the chunk.
 */
#include "engine/record_file.h"
#include "platform/errors.h"
#include "platform/files.h"

#include <algorithm>

namespace engine {

record_open_status open_record_file(const char* name, record_file& table)
{
    table.name_ = name;
    const platform::open_status opened = platform::open_for_reading(name, table.file_);
    if (opened != platform::open_status::opened) {
        table.open_error_ = platform::last_system_error();
        return opened == platform::open_status::missing_or_denied ? record_open_status::unusable
                                                                  : record_open_status::failed;
    }
    platform::file_kind kind = platform::file_kind::other;
    if (!platform::describe_file(table.file_, kind, table.size_)) {
        table.open_error_ = platform::last_system_error();
        return record_open_status::failed;
    }
    if (kind != platform::file_kind::regular) {
        // For kinds other than a folder no system call has failed, so the error is 0.
        table.open_error_ = kind == platform::file_kind::folder ? platform::is_a_folder_error() : 0;
        return record_open_status::unusable;
    }
    // The division rounds down: bytes after the last whole record are not counted.
    table.record_count_ = table.size_ / static_cast<std::int64_t>(table_record_size);
    table.chunk_ = allocate_bytes(record_chunk_records * table_record_size);
    if (!table.chunk_)
        return record_open_status::out_of_memory;
    return record_open_status::opened;
}

record_read read_records(record_file& table, std::uint64_t index,
                         std::span<const std::uint8_t>& records)
{
    // An empty chunk matches no index and so leads to a read. index must be below the record
    // count, as the subtraction is unsigned.
    if (index < table.chunk_first_record_ ||
        index >= table.chunk_first_record_ + table.chunk_records_) {
        const auto records_left = static_cast<std::uint64_t>(table.record_count_) - index;
        const std::uint64_t count = std::min<std::uint64_t>(records_left, record_chunk_records);
        const std::uint64_t position = index * table_record_size;
        const auto wanted = static_cast<std::size_t>(count * table_record_size);
        // The read goes into the chunk: whatever it gives, the chunk holds
        // none of the records it held before.
        table.chunk_records_ = 0;
        const std::int64_t got =
            platform::read_at(table.file_, table.chunk_.get(), wanted, position);
        if (got < 0)
            return {record_read_status::failed, index, platform::last_system_error()};
        // Gives the first record not wholly read: 2.5 records' bytes from index 100 give 102.
        if (static_cast<std::size_t>(got) < wanted) {
            return {record_read_status::ended_early,
                    index + static_cast<std::uint64_t>(got) / table_record_size, 0};
        }
        table.chunk_first_record_ = index;
        table.chunk_records_ = count;
    }
    // With a chunk of 50 records from 100, index 120 gives slot 20 and a span of the 30 left.
    const std::uint64_t slot = index - table.chunk_first_record_;
    records = {table.chunk_.get() + slot * table_record_size,
               (table.chunk_records_ - slot) * table_record_size};
    return {};
}

std::uint64_t sum_block_lengths(record_file& table)
{
    std::uint64_t bytes = 0;
    const auto record_count = static_cast<std::uint64_t>(table.record_count());
    for (std::uint64_t index = 0; index < record_count;) {
        std::span<const std::uint8_t> records;
        // A failed read ends the sum, which then covers only the chunks before it.
        if (read_records(table, index, records).status != record_read_status::complete)
            break;
        for (std::size_t at = 0; at < records.size(); at += table_record_size)
            bytes += block_length(block_entry_from_record(records.data() + at));
        index += records.size() / table_record_size;
    }
    return bytes;
}

}  // namespace engine
