// Zipped and gzipped DATs through libarchive, streamed: libarchive reads the
// archive from the input a piece at a time (seeking, in a regular file, to
// a zip's directory), and each member is handed on as an input of its own,
// inflated a piece at a time. Each member's first bytes tell whether it is
// a DAT, as a plain file's do.
#include "dat_parts.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace dat {

namespace {

struct archive_closer {
    void operator()(archive* zip) const { archive_read_free(zip); }
};
using archive_handle = std::unique_ptr<archive, archive_closer>;

std::string reason(archive* zip)
{
    const char* text = archive_error_string(zip);
    std::string out = text != nullptr ? text : "no reason given";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

la_ssize_t on_read(archive* zip, void* client, const void** buffer)
{
    auto& input = *static_cast<dat_input*>(client);
    std::span<const std::uint8_t> piece;
    if (!next_piece(input, piece)) {
        archive_set_error(zip, EIO, "%s", input.trouble.what.c_str());
        return -1;
    }
    *buffer = piece.data();
    return static_cast<la_ssize_t>(piece.size());
}

la_int64_t on_seek(archive* /*zip*/, void* client, la_int64_t offset, int whence)
{
    auto& input = *static_cast<dat_input*>(client);
    std::int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = static_cast<std::int64_t>(input.position);
    } else if (whence == SEEK_END) {
        base = input.source.size;
    }
    const std::int64_t target = base + offset;
    if (target < 0 || !seek_input(input, static_cast<std::uint64_t>(target)))
        return ARCHIVE_FATAL;
    return target;
}

// Opens the archive over input, with a seek where input can seek.
bool open_archive(archive* zip, dat_input& input, const char* kind, dat_builder& builder)
{
    archive_read_set_read_callback(zip, on_read);
    if (input.source.seek != nullptr && input.source.size >= 0)
        archive_read_set_seek_callback(zip, on_seek);
    archive_read_set_callback_data(zip, &input);
    if (archive_read_open1(zip) == ARCHIVE_OK)
        return true;
    if (!input.failed)
        fail(builder, 0, std::string("the ") + kind + " can't be read: " + reason(zip));
    return false;
}

// A member's bytes as libarchive inflates them.
struct member_state {
    archive* zip = nullptr;
    dat_input* outer = nullptr;
    const char* kind = nullptr;
};

std::int64_t read_member(void* state, std::uint8_t* buffer, std::size_t length,
                         read_trouble& trouble)
{
    const auto& member = *static_cast<member_state*>(state);
    const la_ssize_t got = archive_read_data(member.zip, buffer, length);
    if (got >= 0)
        return got;
    // What the archive's own reading found (an interrupt, a read that
    // failed) comes before the archive's words for it.
    if (member.outer->failed) {
        trouble = member.outer->trouble;
    } else {
        trouble.what = std::string("the ") + member.kind + " is damaged: " + reason(member.zip);
    }
    return -1;
}

dat_input member_input(member_state& state, dat_input& outer, const dat_builder& builder,
                       const char* subject)
{
    dat_input input;
    input.source = {read_member, nullptr, &state, -1};
    input.interrupted = outer.interrupted;
    input.limit = builder.limit;
    input.subject = subject;
    return input;
}

// A failure of the member's input is the whole input's, so that
// read_dat_file tells it (an interrupt as one).
bool pass_on(dat_input& member, dat_input& outer)
{
    outer.failed = true;
    outer.trouble = member.trouble;
    return false;
}

struct files_seen {
    std::size_t count = 0;
    std::string names;         // the first few, for a zip that holds no DAT
    std::string first_member;  // the first's failure, for a zip of one file
    std::uint64_t first_line = 0;
    std::string first_failure;
};

void note_file(files_seen& seen, const std::string& name, std::uint64_t line, std::string failure)
{
    if (seen.count == 0) {
        seen.first_member = name;
        seen.first_line = line;
        seen.first_failure = std::move(failure);
    }
    ++seen.count;
    if (seen.count <= 3) {
        seen.names += (seen.count > 1 ? ", " : "") + name;
    } else if (seen.count == 4) {
        seen.names += ", ...";
    }
}

// Reads the entry just opened: the DAT where it is one. False on a failure;
// a file that is no DAT is noted in seen.
bool read_entry(archive* zip, archive_entry* entry, dat_input& outer, dat_builder& builder,
                files_seen& seen)
{
    const char* name = archive_entry_pathname_utf8(entry);
    if (name == nullptr)
        name = archive_entry_pathname(entry);
    builder.member = name != nullptr ? name : "";
    // A file that claims more than a DAT may be is no DAT, and is passed
    // over uninflated; the limit holds on what is inflated, claimed or not.
    if (archive_entry_size_is_set(entry) != 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > builder.limit) {
        note_file(seen, builder.member, 0,
                  "the file in the zip is larger than a DAT may be (" +
                      describe_limit(builder.limit) + ")");
        return true;
    }
    member_state state{zip, &outer, "zip"};
    dat_input input = member_input(state, outer, builder, "the file in the zip");
    const dat_format format = tell_format(input);
    if (input.failed)
        return pass_on(input, outer);
    if (!is_dat_format(format)) {
        note_file(seen, builder.member, 0, not_read(format, "the file"));
        return true;
    }
    if (read_plain(input, format, builder))
        return true;
    if (input.failed)
        return pass_on(input, outer);
    if (!builder.not_dat)
        return false;
    note_file(seen, builder.member, builder.failed_line, std::move(builder.failure));
    builder.not_dat = false;
    builder.failure.clear();
    builder.failed_line = 0;
    return true;
}

// After the last entry: the DAT, or why there is none.
bool judge_files(dat_builder& builder, files_seen& seen)
{
    builder.member.clear();
    if (builder.begun)
        return true;
    if (seen.count == 0)
        return fail(builder, 0, "the zip holds no file");
    if (seen.count == 1) {
        builder.member = seen.first_member;
        return fail(builder, seen.first_line, std::move(seen.first_failure));
    }
    return fail(builder, 0, "the zip holds no DAT, only other files (" + seen.names + ")");
}

}  // namespace

bool reads_zipped_dats()
{
    return true;
}

bool read_zip(dat_input& input, dat_builder& builder)
{
    const archive_handle zip(archive_read_new());
    if (!zip)
        return fail(builder, 0, "no memory to read the zip");
    archive_read_support_format_zip(zip.get());
    if (!open_archive(zip.get(), input, "zip", builder))
        return false;
    files_seen seen;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(zip.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            if (input.failed)
                return false;
            return fail(builder, 0, "the zip is damaged: " + reason(zip.get()));
        }
        // Folders, links and the like hold no DAT.
        if (archive_entry_filetype(entry) != AE_IFREG)
            continue;
        if (!read_entry(zip.get(), entry, input, builder, seen))
            return false;
    }
    return judge_files(builder, seen);
}

bool read_gzip(dat_input& input, dat_builder& builder)
{
    const archive_handle gzip(archive_read_new());
    if (!gzip)
        return fail(builder, 0, "no memory to read the gzip");
    archive_read_support_filter_gzip(gzip.get());
    archive_read_support_format_raw(gzip.get());
    if (!open_archive(gzip.get(), input, "gzip", builder))
        return false;
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(gzip.get(), &entry);
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
        if (input.failed)
            return false;
        return fail(builder, 0, "the gzip is damaged: " + reason(gzip.get()));
    }
    member_state state{gzip.get(), &input, "gzip"};
    dat_input inflated = member_input(state, input, builder, "the gzipped file");
    const dat_format format = tell_format(inflated);
    if (inflated.failed)
        return pass_on(inflated, input);
    if (!is_dat_format(format))
        return fail(builder, 0, not_read(format, "the gzipped file"));
    if (read_plain(inflated, format, builder))
        return true;
    if (inflated.failed)
        return pass_on(inflated, input);
    builder.not_dat = false;
    return false;
}

}  // namespace dat
