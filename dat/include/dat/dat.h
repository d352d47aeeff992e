// Disc databases in DAT files, read and matched against an image. A DAT is
// read from a file, a pipe or a FIFO, plain, zipped or gzipped, in the
// format its first bytes tell (XML: a Logiqx <datafile> or a <mame> list of
// machines; the clrmamepro text format), a piece at a time, into a compact
// model whose memory stays near the DAT's own size. Nothing here prints: a
// failure comes back as a value, and describe_failure words it.
#pragma once

#include "engine/image_digest_kinds.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dat {

// Digests by the place of their kind in engine::image_digest_kinds, each
// its kind's size's first bytes; given holds the engine::image_digest_bit of
// each filled in. A CRC-32 is most significant byte first, as its hex is
// written.
struct digests {
    unsigned given = 0;
    std::array<std::array<std::uint8_t, engine::longest_image_digest>, engine::image_digest_count>
        values{};
};

// An entry's status, where its DAT gives one.
enum class rom_status : std::uint8_t { none, good, baddump, nodump, verified };

// As a DAT writes it ("baddump"); empty for none.
std::string_view status_name(rom_status status);

// Records kept in pages that never move once full: a model grows to its
// whole size without the moment at twice that size that a vector's growth
// costs. The first page grows as a vector does, so that a small DAT takes
// little.
template <typename T> struct paged {
    static constexpr std::size_t page_records = (std::size_t{1} << 20) / sizeof(T);

    std::vector<std::vector<T>> pages;
    std::size_t count = 0;

    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const T& operator[](std::size_t k) const { return pages[k / page_records][k % page_records]; }
    T& operator[](std::size_t k) { return pages[k / page_records][k % page_records]; }
    T& back() { return pages.back().back(); }

    void push_back(const T& value)
    {
        if (pages.empty() || pages.back().size() == page_records) {
            pages.emplace_back();
            if (pages.size() > 1)
                pages.back().reserve(page_records);
        } else if (pages.back().size() == pages.back().capacity()) {
            pages.back().reserve(
                std::min(page_records, std::max<std::size_t>(16, 2 * pages.back().capacity())));
        }
        pages.back().push_back(value);
        ++count;
    }

    struct const_iterator {
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;
        const paged* owner = nullptr;
        std::size_t index = 0;
        const T& operator*() const { return (*owner)[index]; }
        const T* operator->() const { return &(*owner)[index]; }
        const_iterator& operator++()
        {
            ++index;
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator before = *this;
            ++index;
            return before;
        }
        bool operator==(const const_iterator& other) const { return index == other.index; }
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, count}; }
};

// Bytes in pages of 1 MiB that never move once full, each run of them
// within one page, named by where it starts (page * page_bytes + offset).
struct paged_bytes {
    static constexpr std::size_t page_bytes = std::size_t{1} << 20;
    std::vector<std::vector<std::uint8_t>> pages;
};

// A name in its datafile's bytes: use text_of (or game_name).
struct text_ref {
    std::uint32_t at = 0;
    std::uint32_t length = 0;
};

// A <game> or <machine>, or a clrmamepro game, machine or resource: its
// roms are roms[first_rom] on, rom_count of them.
struct game {
    text_ref name;
    std::uint32_t first_rom = 0;
    std::uint32_t rom_count = 0;
};

// One entry: a file of a game, in 24 bytes: with its name, digests and
// place by size, even the tiniest entry that gives a digest takes no more
// memory than its line in the DAT.
struct rom {
    std::uint64_t size = 0;      // where size_given
    std::uint32_t game = 0;      // index into its datafile's games
    std::uint32_t bytes_at = 0;  // its digests, then its name, in its datafile's bytes
    std::uint16_t name_length = 0;
    std::uint8_t given = 0;  // the image_digest_bit of each digest it gives
    rom_status status = rom_status::none;
    bool size_given = false;
};

struct datafile {
    std::string path;  // the file it was read from, as given
    std::string name;  // the header's name; empty where the DAT has none
    paged<game> games;
    paged<rom> roms;    // in the DAT's order, each game's together
    paged_bytes bytes;  // the games' names, and the roms' digests and names
    // Indexes into roms: those that give a size, ordered by it (ties in the
    // DAT's order), so that the entries of one size are found without a
    // scan; and those that give none, in the DAT's order.
    std::vector<std::uint32_t> by_size;
    std::vector<std::uint32_t> sizeless;
};

std::string_view text_of(const datafile& file, text_ref text);
std::string_view rom_name(const datafile& file, const rom& entry);
std::string_view game_name(const datafile& file, const game& entry);
// What entry gives, its other values left zero.
digests expected_digests(const datafile& file, const rom& entry);

// Whether both hold the same entries: the same name, games and roms, in the
// same order (the path aside). A DAT given twice is kept once.
bool same_entries(const datafile& one, const datafile& other);

// What broke, and where. line is 0 where no line is to blame (the file
// can't be read, the zip is damaged, the format is not one read).
struct read_failure {
    std::string path;
    std::string member;  // the zip's member where the DAT was in one
    std::uint64_t line = 0;
    std::string what;
    bool interrupted = false;  // an interrupt stopped the reading
};

// Exactly one of the two is filled in.
struct read_result {
    std::optional<datafile> dat;
    read_failure failure;
};

// The most a DAT may be, plain, unpacked from a zip or a gzip: counted on
// what is read or inflated, whatever a zip claims. The model is kept near
// that size; a zip bomb is refused before it can take more.
inline constexpr std::uint64_t max_dat_bytes = std::uint64_t{1} << 30;

// Polled while a DAT is read, often enough that an interrupt stops it
// within 0.2 s; nullptr: never.
using interrupt_check = bool (*)();

// Reads the DAT at path (UTF-8): a file, a pipe or a FIFO, read a piece at a
// time from its start. Plain (XML, or the clrmamepro text format), zipped (a zip whose
// one DAT, told by content, may have text files beside it) or gzipped; the
// format is told from the first bytes, never from the name. Only that file
// is read: no DTD or external entity is ever loaded, and a DAT that
// declares entities is refused.
read_result read_dat_file(const std::string& path, interrupt_check interrupted = nullptr);

// The same, from bytes in memory; path only names them in a failure.
read_result read_dat_bytes(std::span<const std::uint8_t> bytes, const std::string& path,
                           interrupt_check interrupted = nullptr);

// "PATH: line N: WHAT", with the zip's member after the path where there is
// one and without the line where there is none. The path, the member and
// what the DAT held are as they are, any byte: a line shows the text
// escaped (cli::shown_name).
std::string describe_failure(const read_failure& failure);

// Whether this build reads zipped and gzipped DATs (Windows' does not:
// unpack them first).
bool reads_zipped_dats();

// The digests that some entry whose size agrees with size (that size, or
// none given) gives, over all the DATs, nodump entries aside: an image of
// that size needs only those computed. 0 where none.
unsigned digests_needed(std::span<const datafile> dats, std::uint64_t size);

// The same whatever the size: for an image whose size is known only once it
// has been read (a pipe).
unsigned digests_needed_by_any_size(std::span<const datafile> dats);

struct match {
    const datafile* dat = nullptr;
    const rom* entry = nullptr;
};

enum class verdict_kind {
    matched,           // matches holds every entry that the image matches
    matched_bad_dump,  // the same, but every one of them is a baddump entry
    no_entry_of_size,  // no entry of any DAT has the image's size, nor gives none
    no_digests_agree,  // entries of its size, or of none, were compared: none agrees
};

struct verdict {
    verdict_kind kind = verdict_kind::no_entry_of_size;
    std::vector<match> matches;            // in the order of the DATs, each in its own order
    std::size_t entries_of_size = 0;       // of the image's size
    std::size_t entries_without_size = 0;  // that give none, compared by digests alone
};

// The image matches an entry that gives at least one digest, not a nodump
// one, whose size agrees where it gives one, and every digest of which is
// among those in image.given and agrees with it; an entry that gives a
// digest the image lacks is not matched (digests_needed tells which to
// compute).
verdict match_image(std::span<const datafile> dats, std::uint64_t size, const digests& image);

// The names of the game and the file that found is.
std::string_view game_name(const match& found);
std::string_view rom_name(const match& found);

}  // namespace dat
