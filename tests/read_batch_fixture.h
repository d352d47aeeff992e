// What the tests of a read path's rules on a batch share
// (read_path_test.cpp, read_positioned_test.cpp): a batch of table records
// made from blocks, with no file behind it.
#pragma once

#include "read_path.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace engine::read_batch_test {

using block_list = std::vector<std::pair<std::uint32_t, std::uint16_t>>;

// The blocks as table records: offset and length, little-endian, the rest
// of each record zero.
inline std::vector<std::uint8_t> table_of(const block_list& blocks)
{
    std::vector<std::uint8_t> table;
    for (const auto& [offset, length] : blocks) {
        const std::uint8_t record[table_record_size] = {
            static_cast<std::uint8_t>(offset),       static_cast<std::uint8_t>(offset >> 8),
            static_cast<std::uint8_t>(offset >> 16), static_cast<std::uint8_t>(offset >> 24),
            static_cast<std::uint8_t>(length),       static_cast<std::uint8_t>(length >> 8)};
        table.insert(table.end(), record, record + table_record_size);
    }
    return table;
}

// A batch of every record of table, which must outlive it.
inline read_batch batch_of(const std::vector<std::uint8_t>& table)
{
    read_batch batch;
    batch.records = table.data();
    batch.record_size = table_record_size;
    batch.count = table.size() / table_record_size;
    return batch;
}

}  // namespace engine::read_batch_test
