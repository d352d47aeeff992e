// The model that every front end fills: games and roms as small records,
// their names and digests in pages of bytes, each entry's fields checked as
// it comes.
#include "dat_parts.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace dat {

static_assert(sizeof(rom) <= 24, "an entry's record stays within 24 bytes");

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Hex of exactly twice the bytes' size, in either case.
bool decode_hex(std::string_view text, std::span<std::uint8_t> bytes)
{
    if (text.size() != bytes.size() * 2)
        return false;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        const int high = hex_value(text[2 * k]);
        const int low = hex_value(text[2 * k + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes[k] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

bool decode_size(std::string_view text, std::uint64_t& size)
{
    if (text.empty() || text.size() > 20)
        return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    size = value;
    return true;
}

bool decode_status(std::string_view text, rom_status& status)
{
    for (const rom_status known :
         {rom_status::good, rom_status::baddump, rom_status::nodump, rom_status::verified}) {
        if (text == status_name(known)) {
            status = known;
            return true;
        }
    }
    return false;
}

std::string quoted(std::string_view text)
{
    // Enough of a bad value to recognise it, not a whole line of junk.
    constexpr std::size_t shown = 80;
    std::string out = "\"";
    out += text.substr(0, shown);
    if (text.size() > shown)
        out += "...";
    out += '"';
    return out;
}

// The field a DAT names a digest by: its kind's name, but "crc" for CRC-32.
std::string_view field_of_kind(const engine::image_digest_kind& kind)
{
    return kind.bit == engine::image_crc32 ? std::string_view("crc") : std::string_view(kind.name);
}

// Keeps the runs given, one after the other (at most a page in all), in a
// page with room for them, and gives where they start; false where the
// pages can be named no further.
bool add_bytes(paged_bytes& arena, std::initializer_list<std::span<const std::uint8_t>> runs,
               std::uint32_t& at)
{
    constexpr std::size_t page = paged_bytes::page_bytes;
    std::size_t length = 0;
    for (const std::span<const std::uint8_t> run : runs)
        length += run.size();
    std::vector<std::vector<std::uint8_t>>& pages = arena.pages;
    if (pages.empty() || pages.back().size() + length > page) {
        if (pages.size() >= UINT32_MAX / page)
            return false;
        pages.emplace_back();
        if (pages.size() > 1)
            pages.back().reserve(page);
    } else if (pages.back().size() + length > pages.back().capacity()) {
        pages.back().reserve(
            std::min(page, std::max(pages.back().size() + length, 2 * pages.back().capacity())));
    }
    std::vector<std::uint8_t>& last = pages.back();
    at = static_cast<std::uint32_t>((pages.size() - 1) * page + last.size());
    for (const std::span<const std::uint8_t> run : runs)
        last.insert(last.end(), run.begin(), run.end());
    return true;
}

std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()),
            text.size()};  // NOLINT: chars as bytes
}

// Names are shorter than 64 KiB, which their length in a rom holds: one
// token short of the longest a front end takes.
bool name_fits(dat_builder& builder, std::string_view name, std::uint64_t line)
{
    if (name.size() <= UINT16_MAX)
        return true;
    return fail(builder, line, "a name of " + describe_limit(UINT16_MAX + 1) + " or more");
}

// The fields of a rom, as they are read.
struct rom_fields {
    std::string_view name;
    std::string_view size;
    std::string_view status;
    std::array<std::string_view, engine::image_digest_count> digests{};
    unsigned seen = 0;  // a bit for each of the fields above, to refuse one given twice
};

bool gather_fields(dat_builder& builder, std::span<const dat_field> fields, std::uint64_t line,
                   rom_fields& out)
{
    for (const dat_field& field : fields) {
        // An empty value is one the DAT does not give.
        if (field.value.empty())
            continue;
        std::string_view* slot = nullptr;
        unsigned bit = 0;
        if (field.name == "name") {
            slot = &out.name;
            bit = 1U << 0;
        } else if (field.name == "size") {
            slot = &out.size;
            bit = 1U << 1;
        } else if (field.name == "status") {
            slot = &out.status;
            bit = 1U << 2;
        }
        for (std::size_t k = 0; k < engine::image_digest_count && slot == nullptr; ++k) {
            if (field.name == field_of_kind(engine::image_digest_kinds[k])) {
                slot = &out.digests[k];
                bit = 1U << (3 + k);
            }
        }
        if (slot == nullptr)
            continue;
        if ((out.seen & bit) != 0)
            return fail(builder, line, "a rom gives its " + std::string(field.name) + " twice");
        out.seen |= bit;
        *slot = field.value;
    }
    return true;
}

// Decodes the rom's digests and keeps them with its name.
bool keep_digests_and_name(dat_builder& builder, const rom_fields& fields, std::uint64_t line,
                           rom& entry)
{
    std::array<std::uint8_t, engine::image_digest_count * engine::longest_image_digest> bytes{};
    std::size_t used = 0;
    for (std::size_t k = 0; k < engine::image_digest_count; ++k) {
        const engine::image_digest_kind& kind = engine::image_digest_kinds[k];
        const std::string_view value = fields.digests[k];
        if (value.empty())
            continue;
        if (!decode_hex(value, std::span(bytes).subspan(used, kind.size))) {
            return fail(builder, line,
                        "the " + std::string(field_of_kind(kind)) + " of a rom is not " +
                            std::to_string(kind.size * 2) + " hex digits: " + quoted(value));
        }
        used += kind.size;
        entry.given = static_cast<std::uint8_t>(entry.given | kind.bit);
    }
    if (!name_fits(builder, fields.name, line))
        return false;
    entry.name_length = static_cast<std::uint16_t>(fields.name.size());
    if (!add_bytes(builder.result.bytes, {std::span(bytes).first(used), bytes_of(fields.name)},
                   entry.bytes_at))
        return fail(builder, line, "the DAT has too many entries");
    return true;
}

}  // namespace

bool fail(dat_builder& builder, std::uint64_t line, std::string what)
{
    builder.failed_line = line;
    builder.failure = std::move(what);
    return false;
}

bool start_dat(dat_builder& builder)
{
    if (builder.begun) {
        // No line, nor member: both are named.
        fail(builder, 0,
             "the zip holds two DATs (" + builder.dat_member + " and " + builder.member +
                 "); a zipped DAT is the one DAT of its zip");
        builder.member.clear();
        return false;
    }
    builder.begun = true;
    builder.dat_member = builder.member;
    return true;
}

void add_dat_name(dat_builder& builder, std::string_view text)
{
    // A front end refuses a longer text; this is only the model's own bound.
    std::string& name = builder.result.name;
    name.append(text.substr(0, max_token_bytes - std::min(max_token_bytes, name.size())));
}

bool add_game(dat_builder& builder, std::string_view name, std::uint64_t line)
{
    if (name.empty())
        return fail(builder, line, "a game has no name");
    datafile& result = builder.result;
    if (result.games.size() >= UINT32_MAX)
        return fail(builder, line, "the DAT has too many games");
    game opened;
    opened.first_rom = static_cast<std::uint32_t>(result.roms.size());
    if (!name_fits(builder, name, line))
        return false;
    opened.name.length = static_cast<std::uint32_t>(name.size());
    if (!add_bytes(result.bytes, {bytes_of(name)}, opened.name.at))
        return fail(builder, line, "the DAT has too many games");
    result.games.push_back(opened);
    builder.game_open = true;
    return true;
}

bool add_rom(dat_builder& builder, std::span<const dat_field> fields, std::uint64_t line)
{
    datafile& result = builder.result;
    if (!builder.game_open)
        return fail(builder, line, "a rom is outside a game");
    rom_fields given;
    if (!gather_fields(builder, fields, line, given))
        return false;
    rom entry;
    entry.game = static_cast<std::uint32_t>(result.games.size() - 1);
    if (given.name.empty())
        return fail(builder, line, "a rom has no name");
    // A size over 64 bits, or of all its bits, is no file's.
    if (!given.size.empty()) {
        if (!decode_size(given.size, entry.size) || entry.size == UINT64_MAX) {
            return fail(builder, line,
                        "the size of a rom is no number of bytes: " + quoted(given.size));
        }
        entry.size_given = true;
    }
    if (!given.status.empty() && !decode_status(given.status, entry.status)) {
        return fail(builder, line,
                    "the status of a rom is none of good, baddump, nodump and verified: " +
                        quoted(given.status));
    }
    if (!keep_digests_and_name(builder, given, line, entry))
        return false;
    if (result.roms.size() >= UINT32_MAX)
        return fail(builder, line, "the DAT has too many entries");
    result.roms.push_back(entry);
    ++result.games.back().rom_count;
    return true;
}

namespace {

struct sized_entry {
    std::uint64_t size;
    std::uint32_t index;
};

bool before(const sized_entry& a, const sized_entry& b)
{
    return a.size < b.size || (a.size == b.size && a.index < b.index);
}

// How many entries are sorted or merged between two looks at interrupted.
constexpr std::size_t poll_every = std::size_t{1} << 18;

bool was_interrupted(interrupt_check interrupted)
{
    return interrupted != nullptr && interrupted();
}

// Sorts entries in runs of poll_every and merges the runs into by_size,
// looking at interrupted between: a sort of many millions in one call
// would keep an interrupt waiting for seconds.
bool sort_by_size(std::vector<sized_entry>& entries, std::vector<std::uint32_t>& by_size,
                  interrupt_check interrupted)
{
    std::vector<std::size_t> heads;  // the next entry of each run
    for (std::size_t at = 0; at < entries.size(); at += poll_every) {
        if (was_interrupted(interrupted))
            return false;
        const auto first = entries.begin() + static_cast<std::ptrdiff_t>(at);
        std::sort(first,
                  first + static_cast<std::ptrdiff_t>(std::min(poll_every, entries.size() - at)),
                  before);
        heads.push_back(at);
    }
    auto run_end = [&](std::size_t run) {
        return std::min(entries.size(), (run + 1) * poll_every);
    };
    // A heap of the runs by their next entry, the least first.
    std::vector<std::size_t> heap(heads.size());
    for (std::size_t k = 0; k < heap.size(); ++k)
        heap[k] = k;
    auto later = [&](std::size_t a, std::size_t b) {
        return before(entries[heads[b]], entries[heads[a]]);
    };
    std::make_heap(heap.begin(), heap.end(), later);
    by_size.reserve(entries.size());
    while (!heap.empty()) {
        if (by_size.size() % poll_every == 0 && was_interrupted(interrupted))
            return false;
        std::pop_heap(heap.begin(), heap.end(), later);
        const std::size_t run = heap.back();
        by_size.push_back(entries[heads[run]].index);
        if (++heads[run] == run_end(run)) {
            heap.pop_back();
        } else {
            std::push_heap(heap.begin(), heap.end(), later);
        }
    }
    return true;
}

}  // namespace

bool finish_dat(datafile& file, interrupt_check interrupted)
{
    std::vector<sized_entry> entries;
    std::size_t sized = 0;
    for (const rom& entry : file.roms)
        sized += entry.size_given ? 1 : 0;
    entries.reserve(sized);
    file.sizeless.reserve(file.roms.size() - sized);
    for (std::uint32_t k = 0; k < file.roms.size(); ++k) {
        const rom& entry = file.roms[k];
        if (entry.size_given) {
            entries.push_back({entry.size, k});
        } else {
            file.sizeless.push_back(k);
        }
    }
    return sort_by_size(entries, file.by_size, interrupted);
}

std::size_t model_bytes(const datafile& file)
{
    std::size_t bytes = file.name.capacity() + file.path.capacity();
    for (const std::vector<game>& page : file.games.pages)
        bytes += page.capacity() * sizeof(game);
    for (const std::vector<rom>& page : file.roms.pages)
        bytes += page.capacity() * sizeof(rom);
    for (const std::vector<std::uint8_t>& page : file.bytes.pages)
        bytes += page.capacity();
    return bytes + (file.by_size.capacity() + file.sizeless.capacity()) * sizeof(std::uint32_t);
}

std::string describe_limit(std::uint64_t limit)
{
    for (const auto& [unit, name] :
         {std::pair{std::uint64_t{1} << 30, " GiB"}, std::pair{std::uint64_t{1} << 20, " MiB"},
          std::pair{std::uint64_t{1} << 10, " KiB"}}) {
        if (limit % unit == 0)
            return std::to_string(limit / unit) + name;
    }
    return std::to_string(limit) + " bytes";
}

}  // namespace dat
