// Zipped DATs through libarchive: the zip format alone, read from memory,
// its one file unpacked up to max_dat_bytes.
#include "dat_parts.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>

namespace dat {

namespace {

struct archive_closer {
    void operator()(archive* zip) const { archive_read_free(zip); }
};

std::string reason(archive* zip)
{
    const char* text = archive_error_string(zip);
    std::string out = text != nullptr ? text : "no reason given";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

}  // namespace

bool reads_zipped_dats()
{
    return true;
}

bool unpack_zip(std::span<const std::uint8_t> bytes, std::uint64_t limit,
                std::vector<std::uint8_t>& unpacked, std::string& member, std::string& what)
{
    const std::unique_ptr<archive, archive_closer> zip(archive_read_new());
    if (!zip) {
        what = "no memory to read the zip";
        return false;
    }
    archive_read_support_format_zip(zip.get());
    if (archive_read_open_memory(zip.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        what = "the zip can't be read: " + reason(zip.get());
        return false;
    }
    unpacked.clear();
    member.clear();
    bool found = false;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(zip.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            what = "the zip is damaged: " + reason(zip.get());
            return false;
        }
        // Folders hold nothing to read.
        if (archive_entry_filetype(entry) == AE_IFDIR)
            continue;
        const char* name = archive_entry_pathname_utf8(entry);
        if (name == nullptr)
            name = archive_entry_pathname(entry);
        const std::string entry_name = name != nullptr ? name : "";
        if (found) {
            what = "the zip holds more than one file (";
            what += member;
            what += " and ";
            what += entry_name;
            what += "); a zipped DAT is the one file of its zip";
            return false;
        }
        found = true;
        member = entry_name;
        const std::string too_large =
            "the file in the zip is larger than a DAT may be (" + describe_limit(limit) + ")";
        if (archive_entry_size_is_set(entry) != 0) {
            const auto claimed = static_cast<std::uint64_t>(archive_entry_size(entry));
            if (claimed > limit) {
                what = too_large;
                return false;
            }
            // Room for what the zip claims, but no more than deflate can
            // give from its bytes (1032 to 1 at best): a claim costs no
            // memory that the data can't back.
            const std::uint64_t backed = static_cast<std::uint64_t>(bytes.size()) * 1032;
            unpacked.reserve(static_cast<std::size_t>(std::min(claimed, backed)) + 1);
        }
        // Read in pieces up to a byte past the limit, whatever size the zip
        // claims: libarchive inflates on past a smaller claim, and checks it
        // only at the end.
        for (;;) {
            const std::size_t at = unpacked.size();
            const std::size_t piece = static_cast<std::size_t>(
                std::min<std::uint64_t>(std::uint64_t{1} << 20, limit + 1 - at));
            unpacked.resize(at + piece);
            const la_ssize_t got = archive_read_data(zip.get(), unpacked.data() + at, piece);
            if (got < 0) {
                unpacked.resize(at);
                what = "the zip is damaged: " + reason(zip.get());
                return false;
            }
            unpacked.resize(at + static_cast<std::size_t>(got));
            if (got == 0)
                break;
            if (unpacked.size() > limit) {
                what = too_large;
                return false;
            }
        }
    }
    if (!found) {
        what = "the zip holds no file";
        return false;
    }
    return true;
}

}  // namespace dat
