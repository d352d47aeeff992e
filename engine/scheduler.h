// The scheduler's own header: what the scheduler (pipeline.cpp), the run in
// offset order (offset_order.cpp) and their tests share. Read paths see
// none of it (read_path.h).
#pragma once

#include "engine/pipeline.h"
#include "engine/record_file.h"
#include "platform/files.h"
#include "platform/interrupts.h"
#include "read_path.h"
#include "record_source.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace engine {

// Enough records that handing a batch of tiny blocks over costs little
// against hashing it: with 512, the calling thread spent its time waking
// workers that had run dry.
inline constexpr std::size_t batch_records = 4096;
// Enough work to make the hand-over cost nothing, small enough that every
// worker gets batches of a table of large blocks.
inline constexpr std::uint64_t batch_bytes = std::uint64_t{1} << 20;

// A run's interrupt check: the settings' own, else the system's.
inline bool (*interrupt_check(const pipeline_settings& settings))()
{
    return settings.interrupted != nullptr ? settings.interrupted : platform::interrupt_requested;
}

// How much of each record a run keeps for its consumer: at least the
// block_entry, at most the whole record.
inline std::size_t kept_record_size(const pipeline_settings& settings)
{
    return std::clamp(settings.kept_record_bytes, block_entry{}.size(), table_record_size);
}

// The result of a run that ends so.
inline pipeline_result ended_by(pipeline_end end)
{
    pipeline_result result;
    result.end = end;
    return result;
}

// The result of a run that ends so, or that ended by an interrupt where one
// has been asked for: a read it cut short may have ended the run otherwise
// (out of memory, a block that failed). But a run the consumer stopped is
// its end: the consumer has reported it already.
pipeline_result ended_or_interrupted(bool (*interrupted)(), pipeline_end end);

// Whether a block of this status ends a run with these settings (its
// other statuses are handed to the consumer).
bool ends_the_run(const pipeline_settings& settings, block_status status);

// What a run goes through beside the image: the path that open gives, and
// where the records come from.
struct run_plan {
    read_path_opener open = nullptr;
    void* context = nullptr;
    record_source records;
    // What a path that gives its position counts up to in the progress
    // display (the end of the table's last block); 0: the sum of the
    // table's block lengths.
    std::uint64_t progress_total = 0;
    // At most this many batches in flight; 0: the scheduler's own number.
    std::size_t most_batches = 0;
};

// Hashes the records of plan.records in their order, through the path that
// plan.open gives.
pipeline_result schedule_blocks(const platform::system_file* image,
                                const pipeline_settings& settings, const batch_consumer& consume,
                                const run_plan& plan);

// schedule_blocks over the table in record order (tests open paths of their
// own).
pipeline_result hash_blocks_through(record_file& table, const platform::system_file* image,
                                    const pipeline_settings& settings,
                                    const batch_consumer& consume, read_path_opener open,
                                    void* context);

// hash_blocks for a path that needs the blocks in ascending order of their
// offsets (offset_order.cpp): a table in that order in one pass; any other
// first sorted by offset and hashed in that order, its results kept (16
// digest bytes and a status a record) and then handed to the consumer in
// record order, as in table order.
pipeline_result hash_blocks_in_offset_order(record_file& table, const platform::system_file* image,
                                            const pipeline_settings& settings,
                                            const batch_consumer& consume, read_path_opener open,
                                            void* context);

}  // namespace engine
