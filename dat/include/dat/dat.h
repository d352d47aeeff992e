// Disc databases in DAT files (XML datafiles: a <datafile> with a <header>,
// a <game> per disc and a <rom> per file of it), read from a plain or a
// zipped file, and an image matched against them. Nothing here prints: a
// failure comes back as a value, and describe_failure words it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dat {

// The digests an entry may give, as bits of a set.
enum digest_bit : unsigned {
    digest_crc32 = 1U << 0,
    digest_md5 = 1U << 1,
    digest_sha1 = 1U << 2,
    digest_sha256 = 1U << 3,
};
inline constexpr unsigned all_digests = digest_crc32 | digest_md5 | digest_sha1 | digest_sha256;

// Digests as bytes; a CRC-32 in the order its hex is written (most
// significant byte first), as zlib's crc32 value prints.
struct digests {
    unsigned given = 0;  // the digest_bit of each that is filled in
    std::array<std::uint8_t, 4> crc32{};
    std::array<std::uint8_t, 16> md5{};
    std::array<std::uint8_t, 20> sha1{};
    std::array<std::uint8_t, 32> sha256{};
};

// One <rom>: a file of a game.
struct rom {
    std::uint32_t game = 0;  // index into its datafile's games
    std::string name;
    std::uint64_t size = 0;
    digests expected;
    std::string status;  // as the DAT writes it (baddump, verified, ...); empty where none
};

struct datafile {
    std::string path;  // the file it was read from, as given
    std::string name;  // the header's <name>; empty where the DAT has none
    std::vector<std::string> games;
    std::vector<rom> roms;  // in the DAT's order
    // Indexes into roms, ordered by size (ties in the DAT's order): the
    // entries of one size are found without a scan.
    std::vector<std::uint32_t> by_size;
};

// What broke, and where. line is 0 where no line is to blame (the file
// can't be read, the zip is damaged).
struct read_failure {
    std::string path;
    std::string member;  // the zip's member where the DAT was in one
    std::uint64_t line = 0;
    std::string what;
};

// Exactly one of the two is filled in.
struct read_result {
    std::optional<datafile> dat;
    read_failure failure;
};

// The largest DAT read, plain or unpacked from a zip. The whole of it is held
// in memory to be parsed; the largest databases are some tens of MiB, and a
// zip that unpacks beyond this (a zip bomb) is refused before it can take
// more memory.
inline constexpr std::uint64_t max_dat_bytes = std::uint64_t{1} << 30;

// Reads the DAT in the file at path (UTF-8), plain or zipped (a zip that
// holds the DAT as its one file). Only that file is read: no DTD or external
// entity is ever loaded, and a DAT that declares entities is refused.
read_result read_dat_file(const std::string& path);

// The same, from bytes in memory; path only names them in a failure.
read_result read_dat_bytes(std::span<const std::uint8_t> bytes, const std::string& path);

// "PATH: line N: WHAT", with the zip's member after the path where there is
// one and without the line where there is none.
std::string describe_failure(const read_failure& failure);

// Whether this build reads zipped DATs (Windows' does not: unzip them first).
bool reads_zipped_dats();

// The digests that some entry of this size gives, over all the DATs: an image
// of that size needs only those computed. 0 where no entry has the size.
unsigned digests_needed(std::span<const datafile> dats, std::uint64_t size);

struct match {
    const datafile* dat = nullptr;
    const rom* entry = nullptr;
};

enum class verdict_kind {
    matched,           // matches holds every entry that the image matches
    no_entry_of_size,  // no entry of any DAT has the image's size
    no_digests_agree,  // entries_of_size entries have its size, none its digests
};

struct verdict {
    verdict_kind kind = verdict_kind::no_entry_of_size;
    std::vector<match> matches;  // in the order of the DATs, each in its own order
    std::size_t entries_of_size = 0;
};

// The image matches an entry of its size when every digest the entry gives
// is among those in image.given and agrees with it; an entry that gives a
// digest the image lacks is not matched (digests_needed tells which to
// compute).
verdict match_image(std::span<const datafile> dats, std::uint64_t size, const digests& image);

// The name of the game that entry belongs to.
const std::string& game_name(const match& found);

}  // namespace dat
