#include "engine/records.h"

#include <algorithm>
#include <cstring>

namespace engine {

hash_record lay_out_hash_record(const block_entry& entry, const block_digest& entry_hash)
{
    hash_record record{};  // bytes 24-31 stay zero
    // Byte by byte, which the compiler joins into two moves: std::copy of
    // the 6 bytes called memcpy for each record.
    for (std::size_t k = 0; k < entry.size(); ++k)
        record[k] = entry[k];
    record[6] = 0x01;
    record[7] = 0x00;
    std::copy_n(entry_hash.begin(), stored_digest_size, record.begin() + 8);
    return record;
}

bool has_hash_record_layout(const std::uint8_t* record)
{
    return record[6] == 0x01 && record[7] == 0x00 &&
           std::all_of(record + 24, record + hash_record_size,
                       [](std::uint8_t byte) { return byte == 0; });
}

bool holds_digest(const std::uint8_t* record, const block_digest& digest)
{
    // memcmp of a known size, which the compiler lays out inline: std::equal
    // called memcmp for each record, a fifth of a check's calling thread for
    // 64-byte blocks.
    return std::memcmp(digest.data(), record + 8, stored_digest_size) == 0;
}

}  // namespace engine
