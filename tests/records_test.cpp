/*
 * Pins the byte layouts of the six-byte block entry and the 32-byte hash record, and checks what a
 * table read leaves behind when it fails partway. The layout tests work on values in memory and
 * share no state. The last test writes a scratch table to the temporary directory, then opens,
 * reads, shortens, rereads, closes and removes it; its result depends on that order, since each
 * read starts from what the one before left in the record_file.
 */
#include "engine/record_file.h"
#include "engine/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace engine {

namespace {

struct entry_case {
    block_entry entry;
    std::uint32_t offset;
    std::uint16_t length;
};

TEST(block_entry, takes_offset_and_length_little_endian)
{
    // Unequal bytes expose a wrong byte order: in the last row the length bytes 00 01 give 0x0100,
    // where a big-endian reading would give 1.
    const entry_case cases[] = {
        {{0, 0, 0, 0, 0, 0}, 0, 0},
        {{0x78, 0x56, 0x34, 0x12, 0x34, 0x12}, 0x12345678, 0x1234},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF, 0xFFFF},
        {{0x00, 0x00, 0x00, 0x80, 0x00, 0x80}, 0x80000000, 0x8000},  // top bits: no sign
        {{0x01, 0x00, 0x00, 0x00, 0x00, 0x01}, 1, 0x0100},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(block_offset(c.entry), c.offset);
        EXPECT_EQ(block_length(c.entry), c.length);
    }
}

TEST(block_entry, is_the_first_six_bytes_of_a_table_record)
{
    std::array<std::uint8_t, table_record_size> record{};
    // Each byte tells its own place, so an entry taken from further into the record would not
    // start at 0xA0.
    for (std::size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<std::uint8_t>(0xA0 + i);
    const block_entry entry = block_entry_from_record(record.data());
    EXPECT_EQ(entry, (block_entry{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
}

TEST(hash_record, lays_out_entry_marker_digest_prefix_and_zeros)
{
    const block_entry entry{0xFF, 0xFF, 0xFF, 0xFF, 0x34, 0x12};
    block_digest digest{};
    // The digest counts from 1, so no digest byte can pass for the zeros at the record's end: a
    // copy of more than 16 bytes would put 17 there.
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<std::uint8_t>(i + 1);

    const hash_record record = lay_out_hash_record(entry, digest);

    // clang-format off
    const hash_record expected{0xFF, 0xFF, 0xFF, 0xFF, 0x34, 0x12,  // the entry, as bytes
                               0x01, 0x00,                          // the value 1
                               1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                               0, 0, 0, 0, 0, 0, 0, 0};
    // clang-format on
    EXPECT_EQ(record, expected);
}

TEST(hash_record, drops_the_last_four_digest_bytes)
{
    block_digest digest{};
    // With an all-zero entry, 0xEE can reach the record only from digest bytes 16 to 19.
    std::fill(digest.begin() + 16, digest.end(), std::uint8_t{0xEE});
    const hash_record record = lay_out_hash_record(block_entry{}, digest);
    EXPECT_TRUE(
        std::none_of(record.begin(), record.end(), [](std::uint8_t b) { return b == 0xEE; }));
}

TEST(read_records, a_read_cut_short_leaves_no_records_in_hand)
{
    // 3000 records, each with its index as its offset; the file is cut to
    // 2100 while the first chunk is in hand. The read of the second chunk
    // falls short after 52 records, which it has put where the first
    // chunk's were: a read inside the first chunk must not be served them.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("quorvel-records-test-" + std::to_string(std::random_device{}()));
    {
        // The inner scope closes the stream, so every record is in the file before the table is
        // opened.
        std::ofstream out(path, std::ios::binary);
        std::vector<char> record(table_record_size);
        for (std::uint32_t i = 0; i < 3000; ++i) {
            // Low byte first, as block_offset reads it: index 2100 is 0x0834, stored as 34 08 00
            // 00.
            for (int k = 0; k < 4; ++k)
                record[static_cast<std::size_t>(k)] = static_cast<char>(i >> (8 * k));
            out.write(record.data(), static_cast<std::streamsize>(record.size()));
        }
    }
    const std::string name = path.string();
    {
        record_file table;
        ASSERT_EQ(open_record_file(name.c_str(), table), record_open_status::opened);
        std::span<const std::uint8_t> records;
        ASSERT_EQ(read_records(table, 0, records).status, record_read_status::complete);
        ASSERT_EQ(records.size(), record_chunk_records * table_record_size);
        std::filesystem::resize_file(path, 2100 * table_record_size);
        // Starts at record 2048, so 2048 + 52 = 2100 is the first record that could not be read.
        const record_read short_read = read_records(table, record_chunk_records, records);
        EXPECT_EQ(short_read.status, record_read_status::ended_early);
        EXPECT_EQ(short_read.record, 2100U);
        // Slot 10 of the buffer may now hold record 2058. Were the first chunk still taken as in
        // hand, the offset would come out as 2058 instead of 10.
        ASSERT_EQ(read_records(table, 10, records).status, record_read_status::complete);
        EXPECT_EQ(block_offset(block_entry_from_record(records.data())), 10U);
        // Closed before the removal below, as Windows can refuse to delete an open file.
        table.close();
    }
    std::filesystem::remove(path);
}

}  // namespace

}  // namespace engine
