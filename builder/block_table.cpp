#include "block_table.h"

#include "console.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

bool open_block_table(const char* name, block_table& table)
{
    // O_NONBLOCK keeps a FIFO named table.dat from hanging the open; it has
    // no effect on the regular file that is accepted.
    table.name = name;
    table.file.fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (!table.file.is_open())
        return false;
    struct stat status {};
    if (::fstat(table.file.fd, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    table.size = status.st_size;
    table.record_count = table.size / static_cast<std::int64_t>(table_record_size);
    return true;
}

bool read_block_entry(block_table& table, std::uint64_t index, block_entry& entry)
{
    if (index >= table.chunk_first_record + table.chunk_records) {
        const auto records_left = static_cast<std::uint64_t>(table.record_count) - index;
        const std::uint64_t records =
            std::min<std::uint64_t>(records_left, table.chunk.size() / table_record_size);
        const auto position = static_cast<off_t>(index * table_record_size);
        const auto wanted = static_cast<std::size_t>(records * table_record_size);
        const std::int64_t got = read_at(table.file.fd, table.chunk.data(), wanted, position);
        if (got < 0) {
            report_error("Could not read record %" PRIu64 " of %s: %s", index, table.name,
                         std::strerror(errno));
            return false;
        }
        if (static_cast<std::size_t>(got) < wanted) {
            const auto first_missing = index + static_cast<std::uint64_t>(got) / table_record_size;
            report_error("%s ended before record %" PRIu64 "; was it changed during the run?",
                         table.name, first_missing);
            return false;
        }
        table.chunk_first_record = index;
        table.chunk_records = records;
    }
    const std::uint64_t slot = index - table.chunk_first_record;
    entry = block_entry_from_record(table.chunk.data() + slot * table_record_size);
    return true;
}

std::span<const std::uint8_t> records_from(const block_table& table, std::uint64_t index)
{
    const std::uint64_t slot = index - table.chunk_first_record;
    return {table.chunk.data() + slot * table_record_size,
            (table.chunk_records - slot) * table_record_size};
}
