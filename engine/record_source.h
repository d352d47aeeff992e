// Where a run's records come from, in the order they are hashed: the table
// in record order, or its records sorted by the offsets of their blocks (for
// a path that reads the image once from its start). The scheduler copies
// each batch's records through a record_source and knows nothing of the
// order.
#pragma once

#include "engine/record_file.h"
#include "engine/records.h"

#include <cstddef>
#include <cstdint>

namespace engine {

struct record_source {
    std::uint64_t count = 0;  // records
    // Copies the records from first on into kept, record_size bytes of each
    // (the block_entry at least), up to most records or the record that
    // brings their blocks to most_bytes; copied tells how many. Gives where
    // the table could not be read; the records copied before that still
    // count.
    record_read (*fill)(void* state, std::uint64_t first, std::uint8_t* kept,
                        std::size_t record_size, std::size_t most, std::uint64_t most_bytes,
                        std::size_t& copied) = nullptr;
    void* state = nullptr;
};

record_source records_in_table_order(record_file& table);

// A record of the table as a run in offset order sorts it: 12 bytes.
struct sorted_record {
    std::uint32_t offset = 0;
    std::uint16_t length = 0;
    std::uint16_t index_high = 0;  // its index in the table: bits 32 to 47
    std::uint32_t index_low = 0;   // and bits 0 to 31
};

inline std::uint64_t sorted_index(const sorted_record& record)
{
    return std::uint64_t{record.index_high} << 32 | record.index_low;
}

// What a read of a table came to.
struct table_read {
    std::uint64_t records = 0;  // read: all, or those before a failure
    std::uint64_t end = 0;      // where the last byte of any of their blocks lies, and one more
    record_read failure;        // where the table could not be read
    bool interrupted = false;   // the read was given up
};

// Reads the table's records into sorted, at most most of them, up to the
// first that can't be read, and sorts those by their blocks' offsets (and
// by record among blocks that start alike), on up to jobs threads (as
// pipeline_settings::jobs: 0, one for each usable CPU); gives up, sorting
// nothing, where interrupted() says so before a chunk of the table.
table_read sort_records(record_file& table, sorted_record* sorted, std::uint64_t most,
                        unsigned jobs, bool (*interrupted)());

struct sorted_records {
    const sorted_record* records = nullptr;
    std::uint64_t count = 0;
};

// The sorted records in their order, as the block_entry of each: a run from
// them keeps 6 bytes of each record. sorted must outlive the run.
record_source records_in_offset_order(sorted_records& sorted);

}  // namespace engine
