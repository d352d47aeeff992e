// Files on POSIX systems: descriptors, positioned reads, and replacing a
// file by rename.
#include "platform/files.h"
#include "platform/interrupts.h"
#include "standard_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

int descriptor(const system_file& file)
{
    return static_cast<int>(file.native);
}

// A call cut short by a signal is made again, unless the signal was an
// interrupt of the run: a read that would block for ever must not keep it.
bool retry_after(int error_number)
{
    return error_number == EINTR && !interrupt_requested();
}

// Makes a rename in folder durable. Some file systems can't sync a folder;
// the data is already safe by then, so this is best effort.
void sync_folder(const std::string& folder)
{
    const system_file directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.is_open())
        ::fsync(descriptor(directory));
}

int open_without_blocking(const char* name)
{
    // Opened without blocking so that a FIFO can't hang the open, then
    // switched back so that reads wait for data as usual.
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    if (::fcntl(fd, F_SETFL, 0) != 0) {
        const int error_number = errno;
        ::close(fd);
        errno = error_number;
        return -1;
    }
    return fd;
}

std::string folder_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

output_kind kind_of(mode_t mode)
{
    return S_ISREG(mode)    ? output_kind::regular
           : S_ISDIR(mode)  ? output_kind::folder
           : S_ISCHR(mode)  ? output_kind::character_device
           : S_ISBLK(mode)  ? output_kind::block_device
           : S_ISFIFO(mode) ? output_kind::fifo
           : S_ISSOCK(mode) ? output_kind::socket
                            : output_kind::other;
}

// The text of a symbolic link, or false with errno set.
bool read_link(const std::string& name, std::string& text)
{
    std::string buffer(256, '\0');
    while (true) {
        const ssize_t length = ::readlink(name.c_str(), buffer.data(), buffer.size());
        if (length < 0)
            return false;
        if (static_cast<std::size_t>(length) < buffer.size()) {
            text.assign(buffer.data(), static_cast<std::size_t>(length));
            return true;
        }
        buffer.resize(buffer.size() * 2);  // possibly cut short: read it again
    }
}

// Whether a link lies in a folder of the system's names for open
// descriptors: /dev/fd, or /proc/PID/fd and /proc/PID/task/TID/fd (where
// /proc/self/fd and /dev/stdout lead). Such a link names a descriptor's
// file, which may be the file a redirect appends to: replacing it by
// rename would lose what that file held.
bool in_descriptor_folder(const std::string& link)
{
    char* resolved = ::realpath(folder_of(link).c_str(), nullptr);
    if (resolved == nullptr)
        return false;
    const std::string folder = resolved;
    std::free(resolved);
    return folder == "/dev/fd" || (folder.starts_with("/proc/") && folder.ends_with("/fd"));
}

// Where a chain of symbolic links from name ends: the first name that is no
// link, or that does not exist. A relative link is read from its own folder.
// through_descriptor is set where a link of the chain is a descriptor's.
bool follow_links(const char* name, std::string& target, bool& through_descriptor)
{
    // As many links as the system itself follows in one path.
    constexpr int max_links = 40;
    target = name;
    through_descriptor = false;
    for (int followed = 0;; ++followed) {
        struct stat status {};
        if (::lstat(target.c_str(), &status) != 0)
            return errno == ENOENT;
        if (!S_ISLNK(status.st_mode))
            return true;
        if (in_descriptor_folder(target)) {
            through_descriptor = true;
            return true;
        }
        std::string link;
        if (followed == max_links) {
            errno = ELOOP;
            return false;
        }
        if (!read_link(target, link))
            return false;
        if (link.empty()) {
            errno = ENOENT;
            return false;
        }
        if (link[0] != '/' && target.find('/') != std::string::npos) {
            std::string joined = folder_of(target);
            joined += '/';
            link = joined.append(link);
        }
        target = link;
    }
}

}  // namespace

std::size_t file_name_start(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

bool find_output_target(const char* name, std::string& target, output_kind& kind)
{
    // What is there, through every link, as a write would meet it. A name
    // whose links can't be followed (a loop, a link through a file, a
    // folder that may not be searched) fails here, as a write through it
    // would.
    struct stat status {};
    if (::stat(name, &status) == 0) {
        kind = kind_of(status.st_mode);
        if (kind != output_kind::regular) {
            target = name;
            return true;
        }
    } else if (errno == ENOENT) {
        kind = output_kind::absent;
    } else {
        return false;
    }
    bool through_descriptor = false;
    if (!follow_links(name, target, through_descriptor))
        return false;
    if (through_descriptor) {
        kind = output_kind::descriptor;
        return true;
    }
    // A link whose target vanished meanwhile, or a regular file that a link
    // chain no longer reaches: what is there now decides.
    if (::lstat(target.c_str(), &status) == 0) {
        kind = kind_of(status.st_mode);
    } else if (errno == ENOENT) {
        kind = output_kind::absent;
    } else {
        return false;
    }
    return true;
}

bool look_at_name(const std::string& name, output_kind& kind)
{
    struct stat status {};
    if (::lstat(name.c_str(), &status) == 0) {
        kind = S_ISLNK(status.st_mode) ? output_kind::link : kind_of(status.st_mode);
        return true;
    }
    if (errno != ENOENT)
        return false;
    kind = output_kind::absent;
    return true;
}

std::size_t longest_file_name(const std::string& path)
{
    const long longest = ::pathconf(folder_of(path).c_str(), _PC_NAME_MAX);
    // -1: no limit, or a folder that the create will say more of. The usual
    // limit is safe either way.
    return longest > 0 ? static_cast<std::size_t>(longest) : 255;
}

system_file::~system_file()
{
    if (is_open())
        ::close(descriptor(*this));
}

open_status open_for_reading(const char* name, system_file& file)
{
    file.native = open_without_blocking(name);
    file.start = 0;
    if (file.is_open())
        return open_status::opened;
    return errno == ENOENT || errno == EACCES || errno == EPERM ? open_status::missing_or_denied
                                                                : open_status::failed;
}

bool open_standard_input(system_file& file)
{
    if (standard_input_was_closed()) {
        errno = EBADF;
        return false;
    }
    file.native = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    file.start = 0;
    if (!file.is_open())
        return false;
    // "{ dd bs=1000 count=1; quorvel-check HASH_TABLE -; } < iso.dat": what
    // is left of the file is the image, as it is for any program that reads
    // it in order. A pipe has no offset, and a character device's means
    // nothing.
    struct stat status {};
    if (::fstat(descriptor(file), &status) == 0 &&
        (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode))) {
        const off_t at = ::lseek(descriptor(file), 0, SEEK_CUR);
        if (at > 0)
            file.start = static_cast<std::uint64_t>(at);
    }
    return true;
}

bool same_file_as_standard_input(const char* name)
{
    struct stat input {};
    struct stat named {};
    return !standard_input_was_closed() && ::fstat(STDIN_FILENO, &input) == 0 &&
           ::stat(name, &named) == 0 && input.st_dev == named.st_dev &&
           input.st_ino == named.st_ino;
}

void reopen_for_reading(const system_file& file, system_file& other)
{
    other.start = file.start;
#if QUORVEL_HAVE_PROC_SELF_FD
    // Opened anew through /proc: the same file, whatever became of its name.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", descriptor(file));
    other.native = open_without_blocking(path);
    if (other.is_open())
        return;
#endif
    other.native = ::fcntl(descriptor(file), F_DUPFD_CLOEXEC, 0);
}

bool look_at_file(const system_file& file, file_state& state)
{
    struct stat status {};
    if (::fstat(descriptor(file), &status) != 0)
        return false;
    state.kind = S_ISREG(status.st_mode)   ? file_kind::regular
                 : S_ISDIR(status.st_mode) ? file_kind::folder
                 : S_ISBLK(status.st_mode) ? file_kind::block_device
                 : S_ISCHR(status.st_mode) ? file_kind::character_device
                                           : file_kind::other;
    const auto whole = static_cast<std::uint64_t>(status.st_size);
    state.size = whole > file.start ? static_cast<std::int64_t>(whole - file.start) : 0;
    state.modified = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 +
                     static_cast<std::int64_t>(status.st_mtim.tv_nsec);
    return true;
}

bool describe_file(const system_file& file, file_kind& kind, std::int64_t& size)
{
    file_state state;
    if (!look_at_file(file, state))
        return false;
    kind = state.kind;
    size = state.size;
    return true;
}

bool device_size(const system_file& file, std::uint64_t& size)
{
    // A block device seeks to its end; what other devices say there means
    // nothing. The descriptor's offset is no one's: every read is positioned.
    struct stat status {};
    if (::fstat(descriptor(file), &status) != 0 || !S_ISBLK(status.st_mode))
        return false;
    const off_t end = ::lseek(descriptor(file), 0, SEEK_END);
    if (end <= 0 || static_cast<std::uint64_t>(end) <= file.start)
        return false;
    size = static_cast<std::uint64_t>(end) - file.start;
    return true;
}

std::int64_t read_at(const system_file& file, std::uint8_t* buffer, std::size_t length,
                     std::uint64_t position)
{
    static_assert(sizeof(off_t) == 8, "file positions must be 64-bit");
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(descriptor(file), buffer + done, length - done,
                                    static_cast<off_t>(file.start + position + done));
        if (got < 0) {
            if (retry_after(errno))
                continue;
            return -1;
        }
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

bool refuses_positioned_reads(const system_file& file)
{
    // Such a file refuses to seek alike, and asking moves nothing.
    return ::lseek(descriptor(file), 0, SEEK_CUR) < 0 && errno == ESPIPE;
}

namespace {

// Whether a failed read or poll of a stream only found nothing yet: a
// signal that did not interrupt the run, or a descriptor that its parent
// left non-blocking.
bool nothing_yet(int error_number)
{
    return retry_after(error_number) || error_number == EAGAIN || error_number == EWOULDBLOCK;
}

}  // namespace

std::int64_t read_stream(const system_file& file, std::uint8_t* buffer, std::size_t length,
                         int wait_ms)
{
    // A FIFO opened without blocking reads as ended until its first writer
    // opens it; poll waits for that writer, and reports one that has left
    // at once, so the read after it tells the end apart.
    const int fd = descriptor(file);
    struct pollfd wanted {};
    wanted.fd = fd;
    wanted.events = POLLIN;
    const int ready = ::poll(&wanted, 1, wait_ms);
    if (ready == 0)
        return stream_waited;
    if (ready < 0)
        return nothing_yet(errno) ? stream_waited : -1;
    const ssize_t got = ::read(fd, buffer, length);
    if (got < 0)
        return nothing_yet(errno) ? stream_waited : -1;
    return got;
}

void widen_pipe(const system_file& file)
{
#if QUORVEL_HAVE_F_SETPIPE_SZ
    struct stat status {};
    if (::fstat(descriptor(file), &status) != 0 || !S_ISFIFO(status.st_mode))
        return;
    // The most a user may ask for; a smaller size where that is refused.
    int size = 1 << 20;
    if (std::FILE* limit = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
        if (std::fscanf(limit, "%d", &size) != 1)
            size = 1 << 20;
        std::fclose(limit);
    }
    for (; size >= 1 << 16; size /= 2) {
        if (::fcntl(descriptor(file), F_SETPIPE_SZ, size) >= 0)
            return;
    }
#else
    (void)file;
#endif
}

bool write_fully(const system_file& file, const std::uint8_t* data, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t put = ::write(descriptor(file), data + done, length - done);
        if (put < 0) {
            if (retry_after(errno))
                continue;
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

void start_write_back(const system_file& file, std::uint64_t from, std::uint64_t length)
{
#if QUORVEL_HAVE_SYNC_FILE_RANGE
    (void)::sync_file_range(descriptor(file), static_cast<off_t>(from), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)from;
    (void)length;
#endif
}

void prefetch(const system_file& file, std::uint64_t from, std::uint64_t length)
{
#if QUORVEL_HAVE_POSIX_FADVISE
    (void)::posix_fadvise(descriptor(file), static_cast<off_t>(file.start + from),
                          static_cast<off_t>(length), POSIX_FADV_WILLNEED);
#else
    (void)file;
    (void)from;
    (void)length;
#endif
}

bool sync_file(const system_file& file)
{
    return ::fsync(descriptor(file)) == 0;
}

bool close_file(system_file& file)
{
    return ::close(static_cast<int>(file.release())) == 0;
}

bool inspect_replaced_file(const char* name, replaced_file& old)
{
    struct stat status {};
    old = replaced_file{};
    if (::lstat(name, &status) != 0 || !S_ISREG(status.st_mode))
        return true;
    old.exists = true;
    old.mode = status.st_mode & 07777;
    old.owner = status.st_uid;
    old.group = status.st_gid;
    // Checked with the effective ids, as open() would check them.
    return ::faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) == 0;
}

create_status create_new_file(const std::string& name, system_file& file)
{
    // Mode 0666, as a plain create: the umask and a default ACL apply.
    file.native = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    file.start = 0;
    if (file.is_open())
        return create_status::created;
    return errno == EEXIST ? create_status::exists : create_status::failed;
}

bool take_over_permissions(const system_file& file, const replaced_file& old)
{
    // As root both owner and group, otherwise the group where the user
    // belongs to it. Owner first, since a change of owner clears the set-id
    // bits.
    const int fd = descriptor(file);
    if (::geteuid() == 0) {
        (void)::fchown(fd, old.owner, old.group);
    } else if (old.group != ::getegid()) {
        (void)::fchown(fd, static_cast<uid_t>(-1), old.group);  // refused unless a member
    }
    return ::fchmod(fd, static_cast<mode_t>(old.mode)) == 0;
}

bool replace_file(const std::string& from, const std::string& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        return false;
    sync_folder(folder_of(to));
    return true;
}

void remove_file(const std::string& name)
{
    ::unlink(name.c_str());
}

bool same_file(const char* one, const char* other)
{
    struct stat first {};
    struct stat second {};
    return ::stat(one, &first) == 0 && ::stat(other, &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace platform
