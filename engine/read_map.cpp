// The map read path: blocks hashed straight from a read-only shared map of
// the whole image, without a system call or a copy. It wraps the positioned
// path, which reads what the map can't give: blocks past the map's end, and
// every block of a worker whose hashing met a fault.
#include "platform/files.h"
#include "platform/memory.h"
#include "read_path.h"

#include <memory>
#include <new>

namespace engine {

namespace {

struct map_run;

struct map_reader {
    const map_run* run = nullptr;
    void* positioned = nullptr;                  // the positioned path's reader
    const platform::mapped_file* map = nullptr;  // null once a fault has been met
};

struct map_run {
    platform::mapped_file map;
    read_path positioned;
    std::unique_ptr<map_reader[]> readers;  // the calling thread's, then the workers'
    const platform::system_file* image = nullptr;
    bool past_end_stops = true;

    map_run() = default;
    map_run(const map_run&) = delete;
    map_run& operator=(const map_run&) = delete;
    ~map_run()
    {
        platform::unmap(map);
        if (positioned.close != nullptr)
            positioned.close(positioned.run);
    }
};

void* open_reader(void* state, unsigned index)
{
    auto& run = *static_cast<map_run*>(state);
    void* positioned = run.positioned.open_reader(run.positioned.run, index);
    if (positioned == nullptr)
        return nullptr;
    run.readers[index] = {&run, positioned, &run.map};
    return &run.readers[index];
}

void hash(void* state, read_batch& batch, void (*work)(void* context), void* context)
{
    auto& reader = *static_cast<map_reader*>(state);
    if (reader.map == nullptr) {
        reader.run->positioned.hash(reader.positioned, batch, work, context);
        return;
    }
    // A mapped page faults where its file has been cut short by another
    // process, or can't be read. From there on this reader reads block by
    // block, which says which, so that it meets no such page again.
    if (!platform::run_guarded(work, context)) {
        reader.map = nullptr;
        work(context);
    }
}

block_read read(void* state, const read_batch& batch, std::size_t index)
{
    auto& reader = *static_cast<map_reader*>(state);
    const block_entry entry = batch_entry(batch, index);
    const std::uint16_t length = block_length(entry);
    // offset + length stays below 2^33, far inside 64 bits.
    if (reader.map != nullptr && length > 0 &&
        std::uint64_t{block_offset(entry)} + length <= reader.map->size)
        return {block_status::hashed, reader.map->bytes + block_offset(entry), 0};
    return reader.run->positioned.read(reader.positioned, batch, index);
}

// From a map, a block that the last page of an image cut short by another
// process still holds, but whose bytes the file no longer has, reads as
// zeros without a fault. So where the image shrank, each batch is held
// against its size now, as positioned reads would have seen it.
void settle(void* state, read_batch& batch)
{
    const auto& run = *static_cast<const map_run*>(state);
    platform::file_kind kind = platform::file_kind::other;
    std::int64_t size = 0;
    if (!platform::describe_file(*run.image, kind, size) ||
        static_cast<std::uint64_t>(size) >= run.map.size)
        return;
    const auto now = static_cast<std::uint64_t>(size);
    for (std::size_t i = 0; i < batch.hashed; ++i) {
        const block_entry entry = batch_entry(batch, i);
        if (batch.statuses[i] != block_status::hashed || block_length(entry) == 0 ||
            std::uint64_t{block_offset(entry)} + block_length(entry) <= now)
            continue;
        batch.statuses[i] = block_status::past_end;
        if (run.past_end_stops) {
            batch.hashed = i + 1;
            batch.failed = true;
            batch.error_number = 0;
            return;
        }
    }
}

// Each worker lets go of its share of the map's pages, side by side with
// the others: unmapped on one thread, a dense table's 1 GiB took 50 to 80 ms
// of dropping one page at a time, after the last block was hashed.
void finish(void* state, unsigned index, unsigned workers)
{
    const auto& reader = *static_cast<const map_reader*>(state);
    const platform::mapped_file& map = reader.run->map;
    const std::uint64_t share = map.size / workers + 1;
    platform::release_mapped_pages(map, share * (index - 1), share);
}

void close(void* state)
{
    delete static_cast<map_run*>(state);
}

}  // namespace

path_opening open_map_reads(const read_run& run, std::uint64_t image_size, bool ask_ahead,
                            read_path& path)
{
    std::unique_ptr<map_run> state(new (std::nothrow) map_run);
    if (!state)
        return path_opening::out_of_memory;
    state->readers.reset(new (std::nothrow) map_reader[std::size_t{run.workers} + 1]);
    if (!state->readers)
        return path_opening::out_of_memory;
    const path_opening positioned = open_positioned_reads(run, ask_ahead, state->positioned);
    if (positioned != path_opening::opened)
        return positioned;
    if (!platform::map_for_reading(*run.image, image_size, state->map))
        return path_opening::refused;
    state->image = run.image;
    state->past_end_stops = run.past_end_stops;
    path = {.run = state.release(),
            .open_reader = open_reader,
            .hash = hash,
            .read = read,
            .settle = settle,
            .finish = finish,
            .close = close};
    return path_opening::opened;
}

}  // namespace engine
