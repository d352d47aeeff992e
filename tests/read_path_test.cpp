/*
 * Checks how a batch of table records is summed up into a sample, and how the way and the order of
 * reading are chosen from such a sample and a few facts on the file and the memory. No image is
 * read: the tables are built in memory and the facts are filled in by hand. The tests are tables
 * of named cases, many of them in pairs on either side of a limit, so that a limit moved by one
 * step fails under its case's name. The helpers facts_of and cold_facts give a base that the cases
 * then change.
 */
#include "read_batch_fixture.h"
#include "read_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace engine {

namespace {

using read_batch_test::batch_of;
using read_batch_test::block_list;
using read_batch_test::table_of;

// Being end to end is the stricter of the two: a gap, a repeat or an overlap ends it, while
// ascending lasts until an offset falls below the one before, so equal offsets still ascend.
// Blocks of length 0 count as records but have no say in the order: in {0, 10}, {77, 0}, {10, 10}
// the step back from 77 to 10 breaks neither, as the first block ends at 10, where the last
// begins.
TEST(add_to_sample, sees_whether_the_blocks_lie_end_to_end_or_in_order_across_batches)
{
    struct sample_case {
        const char* what;
        std::vector<block_list> batches;
        std::uint64_t records;
        std::uint64_t bytes;
        bool end_to_end;
        bool ascending;
    };
    const sample_case cases[] = {
        {"ascending, across batches",
         {{{0, 2048}, {2048, 2048}}, {{4096, 2048}}},
         3,
         6144,
         true,
         true},
        {"empty blocks between", {{{0, 10}, {77, 0}}, {{10, 10}}}, 3, 20, true, true},
        {"not from the start of the image", {{{4096, 10}, {4106, 10}}}, 2, 20, true, true},
        {"a gap between batches", {{{0, 2048}}, {{2049, 2048}}}, 2, 4096, false, true},
        {"the same block twice", {{{0, 2048}, {0, 2048}}}, 2, 4096, false, true},
        {"overlapping", {{{0, 2048}, {1024, 2048}}}, 2, 4096, false, true},
        {"descending", {{{2048, 2048}, {0, 2048}}}, 2, 4096, false, false},
        {"descending across batches", {{{2048, 2048}}, {{0, 2048}}}, 2, 4096, false, false},
        {"a single block", {{{123, 4}}}, 1, 4, true, true},
    };
    for (const auto& c : cases) {
        // One sample takes all batches of a case, so it has to carry the end of the last block
        // from one call to the next. With {0, 2048} in one batch and {2049, 2048} in the next, the
        // gap of one byte shows only that way.
        read_sample sample;
        for (const block_list& blocks : c.batches) {
            // Kept in a named variable because the batch only points into the table; a temporary
            // would be gone before add_to_sample read it.
            const std::vector<std::uint8_t> table = table_of(blocks);
            add_to_sample(sample, batch_of(table));
        }
        EXPECT_EQ(sample.records, c.records) << c.what;
        EXPECT_EQ(sample.bytes, c.bytes) << c.what;
        EXPECT_EQ(sample.end_to_end, c.end_to_end) << c.what;
        EXPECT_EQ(sample.ascending, c.ascending) << c.what;
    }
}

}  // namespace

namespace {

// Both units are 64 bits wide, since products such as 16 * gib (2^34) would not fit in 32.
constexpr std::uint64_t gib = std::uint64_t{1} << 30;
constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// Facts for a regular file without holes whose sampled blocks do not lie end to end. The tests
// change single fields afterwards; an available of 0 stands for memory unknown.
read_facts facts_of(std::uint64_t image_size, std::uint64_t records, std::uint64_t block_length,
                    std::uint64_t available)
{
    read_facts facts;
    facts.regular_file = true;
    facts.may_allocate = false;
    facts.image_size = image_size;
    facts.record_count = records;
    // The first batches: 60 of 512 records at most.
    facts.sample.records = std::min<std::uint64_t>(records, 30720);
    // Bytes follow from the sampled records, not from the whole table, so the mean length comes
    // out as block_length: 262144 records of 2048 bytes give 30720 * 2048 = 62914560 bytes in the
    // sample.
    facts.sample.bytes = facts.sample.records * block_length;
    facts.sample.end_to_end = false;
    facts.available_memory = available;
    facts.workers = 15;
    facts.batch_bytes = mib;
    return facts;
}

// A map needs blocks both short and dense, and an image of at most half the memory. 65536 blocks
// in 1 GiB are one in every 16 KiB: mapped at 16 KiB each, but read by position at 32 KiB each.
// 8192 blocks are one in every 128 KiB, too sparse to map. With 2 GiB of memory an image of 1 GiB
// is mapped, and one a byte larger is not.
TEST(choose_reads, maps_dense_tables_of_small_blocks_on_images_that_fit_in_memory)
{
    struct choice_case {
        const char* what;
        read_facts facts;
        read_way way;
    };
    // The same facts as the case "2 KiB random", which is mapped, with one field changed, so that
    // field alone accounts for the other answer. The copy with holes below works the same way.
    read_facts device = facts_of(gib, 262144, 2048, 16 * gib);
    device.regular_file = false;
    read_facts holes = facts_of(gib, 262144, 2048, 16 * gib);
    holes.may_allocate = true;
    // 524288 blocks of 2048 bytes, like the 16777216 of 64 bytes below, add up to exactly 1 GiB,
    // so the blocks can lie end to end over the whole image. They are dense and small enough for a
    // map otherwise.
    read_facts ascending = facts_of(gib, 524288, 2048, 16 * gib);
    ascending.sample.end_to_end = true;
    read_facts ascending_small = facts_of(gib, 16777216, 64, 16 * gib);
    ascending_small.sample.end_to_end = true;
    const choice_case cases[] = {
        {"64 KiB random: a call each costs little", facts_of(gib, 16384, 65535, 16 * gib),
         read_way::positioned},
        {"32 KiB blocks, a block in every 16 KiB", facts_of(gib, 65536, 32768, 16 * gib),
         read_way::positioned},
        {"16 KiB blocks, a block in every 16 KiB", facts_of(gib, 65536, 16384, 16 * gib),
         read_way::map},
        {"2 KiB random", facts_of(gib, 262144, 2048, 16 * gib), read_way::map},
        {"64 B random", facts_of(gib, 2000000, 64, 16 * gib), read_way::map},
        {"sparse: 8192 random 2 KiB", facts_of(gib, 8192, 2048, 16 * gib), read_way::positioned},
        {"2 KiB random, memory a quarter of the image", facts_of(gib, 262144, 2048, gib / 4),
         read_way::positioned},
        {"an image of just half the memory", facts_of(gib, 262144, 2048, 2 * gib), read_way::map},
        {"an image of more than half the memory", facts_of(gib + 1, 262144, 2048, 2 * gib),
         read_way::positioned},
        {"empty blocks only", facts_of(gib, 1000, 0, 16 * gib), read_way::positioned},
        {"an empty image", facts_of(0, 1000, 64, 16 * gib), read_way::positioned},
        {"memory unknown", facts_of(gib, 262144, 2048, 0), read_way::positioned},
        {"no regular file: a device", device, read_way::positioned},
        {"a map's faults could allocate: holes, or a file in memory", holes, read_way::positioned},
        {"2 KiB ascending, end to end: joint reads", ascending, read_way::positioned},
        {"64 B ascending, end to end: joint reads", ascending_small, read_way::positioned},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_reads(c.facts).way, c.way) << c.what;
}

// The limit is strict: 15 MiB in flight times 8 is 120 MiB, and exactly that is not enough. With 8
// bytes more, an eighth of the memory is one byte above the 15 MiB.
TEST(choose_reads, asks_for_blocks_ahead_where_memory_holds_eight_times_those_in_flight)
{
    // 15 workers with a batch of 1 MiB each in flight.
    const std::pair<std::uint64_t, bool> cases[] = {
        {0, false}, {mib * 8 * 15, false}, {mib * 8 * 15 + 8, true}, {gib * 16, true}};
    for (const auto& [available, prefetch] : cases) {
        read_facts facts = facts_of(gib, 8192, 2048, available);
        EXPECT_EQ(choose_reads(facts).prefetch, prefetch) << available;
        // Blocks already in memory are not asked for.
        for (const double resident : {-1.0, 0.0, 0.98}) {
            facts.resident = resident;
            EXPECT_EQ(choose_reads(facts).prefetch, prefetch) << available << ", " << resident;
        }
        // The limit lies above 0.98 and no higher than 0.99, so a file need not be wholly in
        // memory for the asking to stop.
        facts.resident = 0.99;
        EXPECT_FALSE(choose_reads(facts).prefetch) << available << ", all in memory";
        // Back to unknown first: left at 0.99, it could turn prefetch off by itself and hide what
        // a device does.
        facts.resident = -1;
        facts.regular_file = false;
        EXPECT_EQ(choose_reads(facts).prefetch, prefetch) << available << ", a device";
    }
}

// Facts for a file with a tenth of it in memory, its sampled blocks out of order and memory
// plentiful, so that the image size, the count and the length decide. The length has 16 bits, as
// in a table record, hence 65535 as the longest block in the cases.
order_facts cold_facts(std::uint64_t image_size, std::uint64_t records, std::uint16_t block_length)
{
    order_facts facts;
    facts.regular_file = true;
    facts.may_allocate = false;
    facts.image_size = image_size;
    facts.resident = 0.1;
    facts.record_count = records;
    facts.sample.records = std::min<std::uint64_t>(records, 2048);
    facts.sample.bytes = facts.sample.records * block_length;
    facts.sample.ascending = false;
    facts.available_memory = 16 * gib;
    return facts;
}

// Front to back wins where blocks are shorter than 32 KiB and either dense or large in sum.
// One-byte blocks pass at one in every 16 KiB but not at one in every 32 KiB. 16385 blocks of
// 32767 bytes are 536887295 bytes, just over half of 1 GiB (536870912), and pass by their sum; one
// block fewer falls short.
TEST(choose_order, reads_a_cold_file_front_to_back_where_the_table_covers_it)
{
    struct order_case {
        const char* what;
        order_facts facts;
        run_order order;
    };
    // Its size is 0, which for a file means table order, so the stream has to be told apart before
    // the size is looked at.
    order_facts stream = cold_facts(0, 1000, 2048);
    stream.stream = true;
    stream.regular_file = false;
    // Exactly half in memory already counts as warm; 0.49 below is still cold.
    order_facts warm = cold_facts(gib, 262144, 2048);
    warm.resident = 0.5;
    order_facts half_cold = cold_facts(gib, 262144, 2048);
    half_cold.resident = 0.49;
    order_facts unknown = cold_facts(gib, 262144, 2048);
    unknown.resident = -1;
    order_facts holes = cold_facts(gib, 262144, 2048);
    holes.may_allocate = true;
    order_facts device = cold_facts(gib, 262144, 2048);
    device.regular_file = false;
    order_facts tight = cold_facts(gib, 262144, 2048);
    tight.available_memory = gib / 256;  // 4 MiB: the batches alone take more
    order_facts just_enough = cold_facts(gib, 262144, 2048);
    // 262144 records at 32 bytes are 8 MiB, with the 20 MiB makes 28 MiB, and four times that is
    // 112 MiB. Just that much is enough, and the copy below with one byte less is not.
    just_enough.available_memory = 4 * ((std::uint64_t{20} << 20) + std::uint64_t{262144} * 32);
    order_facts not_quite = just_enough;
    --not_quite.available_memory;
    order_facts memory_unknown = cold_facts(gib, 262144, 2048);
    memory_unknown.available_memory = 0;
    order_facts ascending = cold_facts(gib, 524288, 2048);
    ascending.sample.ascending = true;
    order_facts unread = cold_facts(gib, 262144, 2048);
    unread.sample = read_sample{};  // the table's first records could not be read
    // The whole image digested: every byte read once, from its start, in
    // any case but a stream's own.
    order_facts whole = warm;
    // Built on the warm file, which by itself is read in table order, so the changed answer comes
    // from the digest alone. The device below is likewise a table-order case turned round, while
    // the stream keeps its own order.
    whole.whole_image = true;
    order_facts whole_device = device;
    whole_device.whole_image = true;
    order_facts whole_stream = stream;
    whole_stream.whole_image = true;
    const order_case cases[] = {
        {"a stream, warm or cold", stream, run_order::stream},
        {"2 KiB random", cold_facts(gib, 262144, 2048), run_order::front_to_back},
        {"64 B random: a block in every 512 bytes", cold_facts(gib, 2000000, 64),
         run_order::front_to_back},
        {"64 KiB: read as fast in any order", cold_facts(gib, 16384, 65535), run_order::table},
        {"32 KiB less a byte: its bytes cover the image", cold_facts(gib, 32768, 32767),
         run_order::front_to_back},
        {"32 KiB", cold_facts(gib, 32768, 32768), run_order::table},
        {"a block in every 16 KiB, of one byte", cold_facts(gib, 65536, 1),
         run_order::front_to_back},
        {"a block in every 32 KiB, of a byte", cold_facts(gib, 32768, 1), run_order::table},
        {"blocks of just half the image", cold_facts(gib, 16385, 32767), run_order::front_to_back},
        {"blocks of not quite half", cold_facts(gib, 16384, 32767), run_order::table},
        {"sparse: 8192 random 2 KiB", cold_facts(gib, 8192, 2048), run_order::table},
        {"half the image in memory", warm, run_order::table},
        {"just under half in memory", half_cold, run_order::front_to_back},
        {"what is in memory unknown (Windows)", unknown, run_order::table},
        {"holes, or a file in memory", holes, run_order::table},
        {"a device", device, run_order::table},
        {"an empty image", cold_facts(0, 1000, 64), run_order::table},
        {"an empty table", cold_facts(gib, 0, 64), run_order::table},
        {"a table whose first records could not be read", unread, run_order::table},
        {"2 KiB ascending: read in order already", ascending, run_order::table},
        {"memory for little more than a read", tight, run_order::table},
        {"memory for just four runs in offset order", just_enough, run_order::front_to_back},
        {"memory for not quite four", not_quite, run_order::table},
        {"memory unknown", memory_unknown, run_order::table},
        {"digested whole, warm", whole, run_order::front_to_back},
        {"digested whole, a device", whole_device, run_order::front_to_back},
        {"digested whole, a stream", whole_stream, run_order::stream},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_order(c.facts).order, c.order) << c.what;
}

}  // namespace

}  // namespace engine
