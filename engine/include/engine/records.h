// The on-disk records: a block-table record's first six bytes (block_entry)
// and the 32-byte record of the hash table (hash_record).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace engine {

inline constexpr std::size_t table_record_size = 32;  // bytes of one block-table record
inline constexpr std::size_t hash_record_size = 32;   // bytes of one hash-table record
inline constexpr std::size_t sha1_digest_size = 20;
inline constexpr std::size_t stored_digest_size = 16;  // leading digest bytes kept in a hash_record
inline constexpr std::size_t max_block_length = 0xFFFF;

// Kept as the raw bytes: they go into the hash table unchanged.
// Bytes 0-3: block offset, bytes 4-5: block length, both little-endian.
using block_entry = std::array<std::uint8_t, 6>;

// Bytes 0-5: the block_entry; 6-7: 0x01 0x00; 8-23: digest bytes 0-15; 24-31: zero.
using hash_record = std::array<std::uint8_t, hash_record_size>;

// A block's SHA-1 digest, as held in entry_hash.
using block_digest = std::array<std::uint8_t, sha1_digest_size>;

// Inline: called for every record, on every thread.
inline std::uint32_t block_offset(const block_entry& entry)
{
    return static_cast<std::uint32_t>(entry[0]) | static_cast<std::uint32_t>(entry[1]) << 8 |
           static_cast<std::uint32_t>(entry[2]) << 16 | static_cast<std::uint32_t>(entry[3]) << 24;
}

inline std::uint16_t block_length(const block_entry& entry)
{
    return static_cast<std::uint16_t>(entry[4] | entry[5] << 8);
}

// Takes the block_entry out of the first six bytes of a block-table record.
inline block_entry block_entry_from_record(const std::uint8_t* table_record)
{
    block_entry entry{};
    std::copy_n(table_record, entry.size(), entry.begin());
    return entry;
}

hash_record lay_out_hash_record(const block_entry& entry, const block_digest& entry_hash);

// Whether a hash-table record has the fixed bytes of the layout: 0x01 0x00 at
// bytes 6-7 and zero at bytes 24-31.
bool has_hash_record_layout(const std::uint8_t* record);

// Whether bytes 8-23 of a hash-table record hold the first 16 bytes of digest.
bool holds_digest(const std::uint8_t* record, const block_digest& digest);

}  // namespace engine
