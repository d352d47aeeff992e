#include "output_file.h"

#include "console.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr std::uint64_t write_back_step = std::uint64_t{4} << 20;

bool flush_buffer(output_file& output)
{
    if (!write_fully(output.file.fd, output.buffer.get(), output.buffered)) {
        if (errno == EINTR) {
            report_interrupt(output.final_name.c_str());
        } else {
            report_error("Could not write %s: %s", output.final_name.c_str(), std::strerror(errno));
        }
        return false;
    }
    output.written += output.buffered;
    output.buffered = 0;
    // Starts writing a large table to disk while the run goes on, so that the
    // final sync has little left to wait for. Only a hint: its result is not
    // needed, since that sync reports any failure.
    if (output.written - output.written_back >= write_back_step) {
        (void)::sync_file_range(output.file.fd, static_cast<off_t>(output.written_back),
                                static_cast<off_t>(output.written - output.written_back),
                                SYNC_FILE_RANGE_WRITE);
        output.written_back = output.written;
    }
    return true;
}

std::string folder_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the rename itself durable. Some file systems can't sync a folder;
// the data is already safe by then, so this is best effort.
void sync_folder(const std::string& folder)
{
    const file_descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.is_open())
        ::fsync(directory.fd);
}

// Creates final_name.XXXXXX with an unguessable suffix, exclusively and with
// the mode of a plain create, so that the umask and a default ACL apply.
int create_temporary(const std::string& final_name, std::string& name)
{
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return -1;
        name = final_name + ".";
        for (const unsigned char byte : random)
            name += letters[byte % (sizeof letters - 1)];
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Gives the new file the permission bits of the one it replaces, and its
// owner and group where the process may: as root both, otherwise the group
// where the user belongs to it. Owner first, since a change of owner clears
// the set-id bits.
bool take_over_permissions(int fd, const struct stat& old)
{
    if (::geteuid() == 0) {
        (void)::fchown(fd, old.st_uid, old.st_gid);
    } else if (old.st_gid != ::getegid()) {
        (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);  // refused unless a member
    }
    return ::fchmod(fd, old.st_mode & 07777) == 0;
}

}  // namespace

output_file::~output_file()
{
    // The descriptor, if still open, is closed after this by its own destructor.
    if (!temporary_name.empty())
        ::unlink(temporary_name.c_str());
}

bool create_output_file(const char* final_name, output_file& output)
{
    output.final_name = final_name;
    struct stat old {};
    const bool replacing = ::lstat(final_name, &old) == 0 && S_ISREG(old.st_mode);
    // A plain truncating open would be refused here; so is the replacement.
    if (replacing && ::faccessat(AT_FDCWD, final_name, W_OK, AT_EACCESS) != 0) {
        report_error("Could not open %s for writing: %s", final_name, std::strerror(errno));
        return false;
    }
    output.buffer = allocate_bytes(output_buffer_records * hash_record_size);
    if (!output.buffer) {
        report_error("Not enough memory for the buffer of %s", final_name);
        return false;
    }
    std::string name;
    output.file.fd = create_temporary(output.final_name, name);
    if (!output.file.is_open()) {
        report_error("Could not create a temporary file beside %s: %s", final_name,
                     std::strerror(errno));
        return false;
    }
    output.temporary_name = name;
    if (replacing && !take_over_permissions(output.file.fd, old)) {
        report_error("Could not set the permissions of the temporary file for %s: %s", final_name,
                     std::strerror(errno));
        return false;
    }
    return true;
}

bool append_hash_record(output_file& output, const hash_record& record)
{
    if (output_buffer_records * hash_record_size - output.buffered < record.size() &&
        !flush_buffer(output))
        return false;
    std::copy(record.begin(), record.end(), output.buffer.get() + output.buffered);
    output.buffered += record.size();
    return true;
}

bool finish_output_file(output_file& output)
{
    const char* name = output.final_name.c_str();
    if (!flush_buffer(output))
        return false;
    if (::fsync(output.file.fd) != 0) {
        report_error("Could not save %s to disk: %s", name, std::strerror(errno));
        return false;
    }
    if (::close(output.file.release()) != 0) {
        report_error("Could not close %s: %s", name, std::strerror(errno));
        return false;
    }
    return true;
}

bool replace_with_output_file(output_file& output)
{
    const char* name = output.final_name.c_str();
    if (::rename(output.temporary_name.c_str(), name) != 0) {
        report_error("Could not replace %s: %s", name, std::strerror(errno));
        return false;
    }
    output.temporary_name.clear();
    sync_folder(folder_of(output.final_name));
    return true;
}
