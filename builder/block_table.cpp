/*
 * Opens a block table and hands out its records from one buffer, refilled a chunk at a time.
 * open_block_table must succeed first, since it sets the descriptor, record count and buffer that
 * read_records works from. Failures come back as statuses for the caller to word; nothing is
 * printed here.
 */
#include "block_table.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

table_open_status open_block_table(const char* name, block_table& table)
{
    // O_NONBLOCK keeps a FIFO of that name from hanging the open; it has no
    // effect on the regular file that is accepted.
    table.name = name;
    table.file.fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (!table.file.is_open()) {
        return errno == ENOENT || errno == EACCES || errno == EPERM ? table_open_status::unusable
                                                                    : table_open_status::failed;
    }
    struct stat status {};
    if (::fstat(table.file.fd, &status) != 0)
        return table_open_status::failed;
    if (!S_ISREG(status.st_mode)) {
        // fstat succeeded, so errno has to be set by hand to tell the caller why the file is
        // refused.
        errno = S_ISDIR(status.st_mode) ? EISDIR : 0;  // 0: some other kind of file
        return table_open_status::unusable;
    }
    table.size = status.st_size;
    table.record_count = table.size / static_cast<std::int64_t>(table_record_size);
    table.chunk = allocate_bytes(table_chunk_records * table_record_size);
    if (!table.chunk)
        return table_open_status::out_of_memory;
    return table_open_status::opened;
}

table_read read_records(block_table& table, std::uint64_t index,
                        std::span<const std::uint8_t>& records)
{
    // A new table has chunk_records 0, so its first call reads. index must be below record_count,
    // or the unsigned records_left wraps round.
    if (index < table.chunk_first_record ||
        index >= table.chunk_first_record + table.chunk_records) {
        const auto records_left = static_cast<std::uint64_t>(table.record_count) - index;
        const std::uint64_t count = std::min<std::uint64_t>(records_left, table_chunk_records);
        const auto position = static_cast<off_t>(index * table_record_size);
        const auto wanted = static_cast<std::size_t>(count * table_record_size);
        const std::int64_t got = read_at(table.file.fd, table.chunk.get(), wanted, position);
        if (got < 0)
            return {table_read_status::failed, index, errno};
        if (static_cast<std::size_t>(got) < wanted) {
            // Names the first record not read whole: two and a half records read from index 100
            // give 102.
            return {table_read_status::ended_early,
                    index + static_cast<std::uint64_t>(got) / table_record_size, 0};
        }
        table.chunk_first_record = index;
        table.chunk_records = count;
    }
    // With records 100 to 149 loaded, index 120 gives slot 20 and a span of 30 records. The span
    // points into chunk, so the next refill overwrites it.
    const std::uint64_t slot = index - table.chunk_first_record;
    records = {table.chunk.get() + slot * table_record_size,
               (table.chunk_records - slot) * table_record_size};
    return {};
}
