// Reading "table.dat": its size, its record count and its block_entry values,
// in record order.
#pragma once

#include "posix_file.h"
#include "records.h"

#include <array>
#include <cstdint>
#include <span>

struct block_table {
    const char* name = nullptr;
    file_descriptor file;
    std::int64_t size = 0;          // bytes
    std::int64_t record_count = 0;  // whole records; a shorter tail is ignored
    // Records are read a chunk at a time rather than one read per record.
    std::array<std::uint8_t, 2048 * table_record_size> chunk{};
    std::uint64_t chunk_first_record = 0;
    std::uint64_t chunk_records = 0;
};

// Opens a regular file and sizes it. Prints nothing: the caller owns the
// message for a table that can't be used.
bool open_block_table(const char* name, block_table& table);

// Gives the block_entry of record index; records must be asked for in order.
// Prints the error when the table can't be read.
bool read_block_entry(block_table& table, std::uint64_t index, block_entry& entry);

// The table bytes already read, from record index (the one read_block_entry
// gave last) to the end of the chunk: a look ahead at the blocks to come.
std::span<const std::uint8_t> records_from(const block_table& table, std::uint64_t index);
