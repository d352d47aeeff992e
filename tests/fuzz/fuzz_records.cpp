// Fuzzes the block-table record decoding, the hash_record layout, the checks
// of a hash record and the read planning over arbitrary table bytes.
#include "engine/records.h"
#include "image.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// Little-endian by arithmetic, apart from the shifts the code under test uses.
std::uint64_t little_endian(const std::uint8_t* bytes, int count)
{
    std::uint64_t value = 0;
    for (int k = count - 1; k >= 0; --k)
        value = value * 256 + bytes[k];
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::size_t records = size / engine::table_record_size;
    for (std::size_t i = 0; i < records; ++i) {
        const std::uint8_t* record = data + i * engine::table_record_size;
        const engine::block_entry entry = engine::block_entry_from_record(record);
        require(engine::block_offset(entry) == little_endian(record, 4));
        require(engine::block_length(entry) == little_endian(record + 4, 2));

        // Any 20 bytes of the input serve as a digest.
        engine::block_digest digest{};
        for (std::size_t k = 0; k < digest.size(); ++k)
            digest[k] = record[(k + 6) % engine::table_record_size];
        const engine::hash_record laid_out = engine::lay_out_hash_record(entry, digest);
        require(laid_out.size() == 32);
        for (std::size_t k = 0; k < 6; ++k)
            require(laid_out[k] == record[k]);
        require(laid_out[6] == 0x01 && laid_out[7] == 0x00);
        for (std::size_t k = 0; k < 16; ++k)
            require(laid_out[8 + k] == digest[k]);
        for (std::size_t k = 24; k < 32; ++k)
            require(laid_out[k] == 0);
        require(engine::has_hash_record_layout(laid_out.data()) &&
                engine::holds_digest(laid_out.data(), digest));

        // The input record read as a hash record, as quorvel-check reads one.
        bool layout = record[6] == 0x01 && record[7] == 0x00;
        for (std::size_t k = 24; k < 32; ++k)
            layout = layout && record[k] == 0;
        require(engine::has_hash_record_layout(record) == layout);
        bool same_digest = true;
        for (std::size_t k = 0; k < 16; ++k)
            same_digest = same_digest && record[8 + k] == digest[k];
        require(engine::holds_digest(record, digest) == same_digest);

        // A planned read covers this record's block and fits the buffer.
        if (engine::block_length(entry) != 0) {
            const std::span<const std::uint8_t> upcoming(record,
                                                         (records - i) * engine::table_record_size);
            const engine::image_span span = engine::plan_image_read(upcoming);
            require(span.length <= engine::image_buffer_size);
            require(span.start <= engine::block_offset(entry));
            require(span.start + span.length >=
                    std::uint64_t{engine::block_offset(entry)} + engine::block_length(entry));
        }
    }
    return 0;
}
