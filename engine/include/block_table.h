// Reading a file of 32-byte records in record order: "table.dat", whose
// records begin with a block_entry, or a hash table, whose records do too.
#pragma once

#include "heap_buffer.h"
#include "platform/files.h"
#include "records.h"

#include <cstddef>
#include <cstdint>
#include <span>

// Records are read a chunk at a time rather than one read per record.
inline constexpr std::size_t table_chunk_records = 2048;

struct block_table {
    const char* name = nullptr;
    platform::system_file file;
    // Why it could not be opened: a system error, or 0 for a file that is
    // neither regular nor a folder.
    int open_error = 0;
    std::int64_t size = 0;          // bytes
    std::int64_t record_count = 0;  // whole records; a shorter tail is ignored
    byte_buffer chunk;              // table_chunk_records records
    std::uint64_t chunk_first_record = 0;
    std::uint64_t chunk_records = 0;
};

enum class table_open_status {
    opened,
    unusable,  // missing, unreadable or not a regular file
    failed,    // any other failure to open or size it
    out_of_memory,
};

// Opens a regular file, sizes it and allocates its chunk buffer. Prints
// nothing: the caller owns the messages.
table_open_status open_block_table(const char* name, block_table& table);

enum class table_read_status { complete, failed, ended_early };

struct table_read {
    table_read_status status = table_read_status::complete;
    std::uint64_t record = 0;  // the record that could not be read
    int error_number = 0;      // for failed
};

// The bytes of all blocks the table lists, read from its start; as far as
// it could be read where it can't be read to its end.
std::uint64_t sum_block_lengths(block_table& table);

// Gives the records from index to the end of the chunk that holds it: at least one record, as whole
// 32-byte records. The bytes stay valid until the next call.
table_read read_records(block_table& table, std::uint64_t index,
                        std::span<const std::uint8_t>& records);
