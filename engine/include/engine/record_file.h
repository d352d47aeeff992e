// Reading a file of 32-byte records in record order: "table.dat", whose
// records begin with a block_entry, or a hash table, whose records do too.
#pragma once

#include "engine/heap_buffer.h"
#include "engine/records.h"
#include "platform/files.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace engine {

// Records are read a chunk at a time rather than one read per record.
inline constexpr std::size_t record_chunk_records = 2048;

enum class record_open_status {
    opened,
    unusable,  // missing, unreadable or not a regular file
    failed,    // any other failure to open or size it
    out_of_memory,
};

enum class record_read_status { complete, failed, ended_early };

struct record_read {
    record_read_status status = record_read_status::complete;
    std::uint64_t record = 0;  // the record that could not be read
    int error_number = 0;      // for failed
};

// A file of records, opened by open_record_file and read through
// read_records: only they touch its buffer and cursor.
class record_file {
  public:
    const char* name() const { return name_; }
    // Why it could not be opened: a system error, or 0 for a file that is
    // neither regular nor a folder.
    int open_error() const { return open_error_; }
    std::int64_t size() const { return size_; }  // bytes
    // Whole records; a shorter tail is ignored.
    std::int64_t record_count() const { return record_count_; }
    // Closes it before its end (a test that removes the file, on a system
    // that removes no open file).
    void close()
    {
        if (file_.is_open())
            (void)platform::close_file(file_);
    }

  private:
    friend record_open_status open_record_file(const char* name, record_file& table);
    friend record_read read_records(record_file& table, std::uint64_t index,
                                    std::span<const std::uint8_t>& records);

    const char* name_ = nullptr;
    platform::system_file file_;
    int open_error_ = 0;
    std::int64_t size_ = 0;
    std::int64_t record_count_ = 0;
    byte_buffer chunk_;  // record_chunk_records records
    std::uint64_t chunk_first_record_ = 0;
    std::uint64_t chunk_records_ = 0;
};

// Opens a regular file, sizes it and allocates its chunk buffer. Prints
// nothing: the caller owns the messages.
record_open_status open_record_file(const char* name, record_file& table);

// The bytes of all blocks the table lists, read from its start; as far as
// it could be read where it can't be read to its end.
std::uint64_t sum_block_lengths(record_file& table);

// Gives the records from index to the end of the chunk that holds it: at
// least one record, as whole 32-byte records. The bytes stay valid until the next call.
record_read read_records(record_file& table, std::uint64_t index,
                         std::span<const std::uint8_t>& records);

}  // namespace engine
