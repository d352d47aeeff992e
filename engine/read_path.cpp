// Which read path a run takes: the rule for the order of the run and its
// opener (choose_order, applied by choose_run), the rule among the paths of
// a file in table order (choose_reads), and the opener that applies it with
// what the system says (choose_read_path).
#include "read_path.h"
#include "platform/files.h"
#include "platform/memory.h"

#include <span>

namespace engine {

namespace {

// Many blocks: a block in every 16 KiB on average (eight in each 128 KiB
// window of read-around), so that read-around fetches little that no block
// needs.
constexpr std::uint64_t map_bytes_per_block = 16384;
// Small blocks: below 32 KiB on average, a system call each would cost more
// than the map's page faults.
constexpr double map_mean_block_below = 32768;
// Mostly not in memory: less than this share of the image's sampled pages.
constexpr double cold_share_below = 0.5;
// All in memory, as far as a sample can tell.
constexpr double warm_share_from = 0.99;
// What a run in offset order holds at most: its batches in flight (16 of
// about 1 MiB), the window of a path that reads from the image's start, and
// for a table out of order 29 bytes a record (rounded up).
constexpr std::uint64_t offset_order_fixed_bytes = std::uint64_t{20} << 20;
constexpr std::uint64_t offset_order_record_bytes = 32;

}  // namespace

void add_to_sample(read_sample& sample, const read_batch& batch)
{
    sample.records += batch.count;
    for (std::size_t i = 0; i < batch.count; ++i) {
        const block_entry entry = batch_entry(batch, i);
        const std::uint16_t length = block_length(entry);
        if (length == 0)
            continue;
        sample.bytes += length;
        if (sample.any_block && block_offset(entry) != sample.next_offset)
            sample.end_to_end = false;
        if (sample.any_block && block_offset(entry) < sample.last_offset)
            sample.ascending = false;
        sample.last_offset = block_offset(entry);
        sample.any_block = true;
        sample.next_offset = std::uint64_t{block_offset(entry)} + length;
    }
}

// The rule, in one place. From a map where all of these hold:
//   - the image is a regular file, and a fault on a map of it allocates
//     nothing (no holes, not a file in memory such as tmpfs): else each page
//     of a hole that a block touches would take a page that stays until the
//     file is removed;
//   - the table covers it densely with small blocks, as its first batches
//     show (map_bytes_per_block, map_mean_block_below);
//   - those blocks don't lie end to end (an ascending table): a joint
//     positioned read then takes 64 KiB of them in one call (32 blocks of
//     2 KiB), whose copy costs less than the map's page faults and the
//     unmapping of the whole image, warm and cold;
//   - the image fits in half the memory the run may still use: larger, its
//     pages would press each other out of the page cache, and every fault
//     would read its whole read-around window anew;
// (and the system grants the map: choose_read_path). Else with positioned
// reads. Either way each batch's blocks are asked for ahead where memory
// allows (blocks asked for stay in the cache until they are read, and with
// little memory they would press each other out first), unless the image
// is all in memory already: then asking only looks each page up in vain,
// 4% of a warm run's time in a table of 64 KiB blocks.
read_choice choose_reads(const read_facts& facts)
{
    read_choice choice;
    choice.prefetch =
        facts.available_memory / 8 > std::uint64_t{facts.workers} * facts.batch_bytes &&
        facts.resident < warm_share_from;
    if (!facts.regular_file || facts.image_size == 0 || facts.sample.records == 0) {
        choice.reason = "the image is not a regular file with bytes, or the table is empty";
        return choice;
    }
    if (facts.may_allocate) {
        choice.reason = "a map of the image could allocate memory (holes, a file in memory), or "
                        "this system's maps are not used";
        return choice;
    }
    if (facts.available_memory == 0 || facts.image_size > facts.available_memory / 2) {
        choice.reason = "the image does not fit in half the memory the run may use";
        return choice;
    }
    const double mean_length =
        static_cast<double>(facts.sample.bytes) / static_cast<double>(facts.sample.records);
    const bool dense = mean_length > 0 && mean_length < map_mean_block_below &&
                       static_cast<double>(facts.record_count) * map_bytes_per_block >=
                           static_cast<double>(facts.image_size);
    if (!dense) {
        choice.reason = "the table's blocks are not small and dense";
    } else if (facts.sample.end_to_end) {
        choice.reason = "the table's blocks lie end to end, which joint reads take whole";
    } else {
        choice.way = read_way::map;
        choice.reason = "the table covers the image densely with small blocks out of order";
    }
    return choice;
}

bool choose_read_path(const read_run& run, const read_sample& sample, void* context,
                      read_path& path)
{
    const image_facts found =
        context != nullptr ? *static_cast<const image_facts*>(context) : image_facts{};
    read_facts facts;
    facts.resident = found.resident;
    facts.available_memory =
        found.available_memory != 0 ? found.available_memory : platform::available_memory();
    facts.workers = run.workers;
    facts.batch_bytes = run.batch_bytes;
    facts.record_count = run.record_count;
    facts.sample = sample;
    platform::file_kind kind = platform::file_kind::other;
    std::int64_t size = 0;
    if (platform::describe_file(*run.image, kind, size) && kind == platform::file_kind::regular &&
        size > 0) {
        facts.regular_file = true;
        facts.image_size = static_cast<std::uint64_t>(size);
    }
    // Whether a map's faults could allocate matters only where the rest of
    // the rule would map; it is asked then, unless choose_run did.
    facts.may_allocate = false;
    read_choice choice = choose_reads(facts);
    if (choice.way == read_way::map &&
        (found.may_allocate.has_value() ? *found.may_allocate
                                        : platform::mapping_may_allocate(*run.image))) {
        facts.may_allocate = true;
        choice = choose_reads(facts);
    }
    if (choice.way == read_way::map) {
        switch (open_map_reads(run, facts.image_size, choice.prefetch, path)) {
        case path_opening::opened:
            path.name = "map";
            path.reason = choice.reason;
            return true;
        case path_opening::out_of_memory:
            return false;
        case path_opening::refused:
            choice.reason = "the system refused a map of the image";
            break;
        }
    }
    if (open_positioned_reads(run, choice.prefetch, path) != path_opening::opened)
        return false;
    path.name = choice.prefetch ? "positioned reads, each batch's blocks asked for ahead"
                                : "positioned reads";
    path.reason = choice.reason;
    return true;
}

bool reads_as_stream(const platform::system_file& image)
{
    platform::file_kind kind = platform::file_kind::other;
    std::int64_t size = 0;
    if (!platform::describe_file(image, kind, size))
        return false;  // the reads will say what is wrong
    switch (kind) {
    case platform::file_kind::regular:
        return platform::refuses_positioned_reads(image);
    case platform::file_kind::folder:
    case platform::file_kind::block_device:
        return false;
    case platform::file_kind::character_device:
    case platform::file_kind::other:
        break;
    }
    return true;
}

// The rule for the order. An image that can be read only once is read so,
// in the order of the blocks' offsets. So is a regular file, front to back,
// where all of these hold:
//   - it has no holes and is no file in memory: where it may have (a dump
//     that is still being written, say), what is in memory is no measure
//     of what the disk must read;
//   - most of it is not in memory, as the system tells (resident_share):
//     then a table out of order would cost a seek, or a read-around window,
//     for each block, where one pass reads it at the disk's own pace; warm,
//     the paths in table order hash on every CPU with no copy;
//   - the table's first records are out of order: in order, reads in table
//     order go through the image from its start already, several at once
//     and asked for ahead, which a single reader matched at best;
//   - the table covers it with small blocks: under 32 KiB on average, and a
//     block in every 16 KiB (as the map wants them) or blocks that add up to
//     half its bytes, as the table's first records show. A sparse table
//     reads only its blocks, in table order; larger blocks are read at the
//     disk's speed in any order, several at once (paired, cold, 64 KiB
//     random blocks took 1.28 times as long front to back);
//   - what the run in offset order holds fits in a quarter of the memory
//     the run may use: under a tight limit, reads in table order hold
//     almost nothing.
// Else in table order, through the rule of choose_reads.
order_choice choose_order(const order_facts& facts)
{
    if (facts.stream)
        return {run_order::stream, "the image can be read only once, from its start to its end"};
    if (facts.whole_image)
        return {run_order::front_to_back, "the whole image is digested"};
    if (!facts.regular_file || facts.image_size == 0)
        return {run_order::table, "the image is not a regular file with bytes"};
    if (facts.may_allocate)
        return {run_order::table, "the image may have holes, or is a file in memory"};
    if (facts.resident < 0)
        return {run_order::table, "the system does not tell what of the image is in memory"};
    if (facts.resident >= cold_share_below)
        return {run_order::table, "most of the image is in memory"};
    if (facts.sample.records == 0)
        return {run_order::table, "the table is empty"};
    if (facts.sample.ascending)
        return {run_order::table, "the table's blocks are in order"};
    const double mean_length =
        static_cast<double>(facts.sample.bytes) / static_cast<double>(facts.sample.records);
    const auto records = static_cast<double>(facts.record_count);
    const auto size = static_cast<double>(facts.image_size);
    if (mean_length >= map_mean_block_below)
        return {run_order::table, "the table's blocks are not small"};
    if (records * map_bytes_per_block < size && records * mean_length < size / 2)
        return {run_order::table, "the table's blocks don't cover the image"};
    const std::uint64_t held =
        offset_order_fixed_bytes + facts.record_count * offset_order_record_bytes;
    if (facts.available_memory / 4 < held) {
        return {run_order::table, "a run in offset order would not fit in a quarter of the memory "
                                  "the run may use"};
    }
    return {run_order::front_to_back,
            "most of the image is not in memory, and the table's blocks cover it"};
}

namespace {

run_choice choice_of(run_order order, image_facts& facts)
{
    switch (order) {
    case run_order::stream:
        return {true, open_stream_reads, nullptr};
    case run_order::front_to_back:
        return {true, open_front_to_back_reads, nullptr};
    case run_order::table:
        break;
    }
    return {false, choose_read_path, &facts};
}

}  // namespace

// The facts are gathered in the rule's order, each only where those before
// it leave the question open: a warm image costs a look at its pages, and
// its table is not read here.
run_choice choose_run(const platform::system_file& image, record_file& table, bool whole_image,
                      image_facts& facts)
{
    order_facts order;
    order.stream = reads_as_stream(image);
    order.whole_image = whole_image;
    platform::file_kind kind = platform::file_kind::other;
    std::int64_t size = 0;
    if (!order.stream && !whole_image && platform::describe_file(image, kind, size) &&
        kind == platform::file_kind::regular && size > 0) {
        order.regular_file = true;
        order.image_size = static_cast<std::uint64_t>(size);
        order.may_allocate = platform::mapping_may_allocate(image);
        if (!order.may_allocate)
            order.resident = platform::resident_share(image, order.image_size);
        order.record_count = static_cast<std::uint64_t>(table.record_count());
        order.available_memory = platform::available_memory();
        std::span<const std::uint8_t> records;
        // A table that can't be read here is read in table order, which
        // tells where it fails.
        if (order.resident >= 0 && order.resident < cold_share_below && order.record_count > 0 &&
            read_records(table, 0, records).status == record_read_status::complete) {
            read_batch first;
            first.records = records.data();
            first.count = records.size() / table_record_size;
            first.record_size = table_record_size;
            add_to_sample(order.sample, first);
        }
    }
    facts.resident = order.resident;
    if (order.regular_file) {
        facts.may_allocate = order.may_allocate;
        facts.available_memory = order.available_memory;
    }
    return choice_of(choose_order(order).order, facts);
}

run_choice choose_whole_image_run(const platform::system_file& image)
{
    order_facts order;
    order.stream = reads_as_stream(image);
    order.whole_image = true;
    static image_facts no_facts;  // never read: the choice is never in table order
    return choice_of(choose_order(order).order, no_facts);
}

}  // namespace engine
