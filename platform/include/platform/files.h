// Files: opening, positioned reads and writes, what a name to be written
// leads to, and replacing a file whole. Names of files are UTF-8 on every
// system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace platform {

inline constexpr std::intptr_t no_native_file = -1;

// Owns one open file (a descriptor, or a HANDLE) and closes it unless
// release() handed it on.
struct system_file {
    std::intptr_t native = no_native_file;
    // Where the file's bytes begin for every call here that takes a position
    // or tells a size: standard input's offset where it is a regular file or
    // a device (the bytes from there to its end, as a program that reads it
    // in order would see them), else 0.
    std::uint64_t start = 0;

    system_file() = default;
    explicit system_file(std::intptr_t opened) : native(opened) {}
    system_file(const system_file&) = delete;
    system_file& operator=(const system_file&) = delete;
    ~system_file();

    bool is_open() const { return native != no_native_file; }
    // Hands the file on: this one no longer owns it.
    std::intptr_t release()
    {
        start = 0;
        return std::exchange(native, no_native_file);
    }
};

enum class open_status {
    opened,
    missing_or_denied,  // no such file, or the user may not read it
    failed,             // any other reason
};

// Opens a file for reading without letting a FIFO hang the open; reads then
// wait for data as usual.
open_status open_for_reading(const char* name, system_file& file);

// The process's standard input as a file of its own, which closing leaves
// standard input open, starting where standard input's offset is now (see
// system_file::start). Gives false, with the system's error, where there is
// none: also where the process started with it closed (see
// prepare_standard_streams), as "Bad file descriptor".
bool open_standard_input(system_file& file);

// Whether name leads to the file that standard input is (through links,
// say): false where either can't be looked at, or standard input is no
// file (a pipe, a terminal).
bool same_file_as_standard_input(const char* name);

// Another open file of the same file for a thread of its own (threads that
// share one contend for it on every read), or a duplicate where the system
// can't give one. Not open on failure.
void reopen_for_reading(const system_file& file, system_file& other);

// other: a pipe, a FIFO, a socket, whatever else a system has.
enum class file_kind { regular, folder, block_device, character_device, other };

// Gives false on failure. size is what lies past the file's start.
bool describe_file(const system_file& file, file_kind& kind, std::int64_t& size);

// What a file is, how long, and when it was last written (in the system's
// own units: only to tell that it changed).
struct file_state {
    file_kind kind = file_kind::other;
    std::int64_t size = 0;  // what lies past the file's start
    std::int64_t modified = 0;
};

// Gives false on failure.
bool look_at_file(const system_file& file, file_state& state);

// The size of a device that holds a disk's bytes (a disk, a partition, a
// disc in its drive), where the system tells it; false for anything else.
bool device_size(const system_file& file, std::uint64_t& size);

// Reads length bytes from position, retrying short reads, and gives the
// number read: fewer than length only where the file ends first. Gives -1 on
// failure. A signal retries the read unless it interrupted the run.
std::int64_t read_at(const system_file& file, std::uint8_t* buffer, std::size_t length,
                     std::uint64_t position);

// Whether positioned reads of an open regular file fail because it can be
// read only in order from its start (ESPIPE), as some files of special file
// systems can. Reads nothing to tell.
bool refuses_positioned_reads(const system_file& file);

// What read_stream gives when nothing came within the time it may wait.
inline constexpr std::int64_t stream_waited = -2;

// Reads the next bytes of a file that is read once from its start to its
// end (a pipe, a FIFO, a character device): at most length, at least one
// unless it has ended. Gives the number read, 0 at its end, -1 on failure,
// or stream_waited where nothing came within wait_ms (where the system can
// wait so; else it waits as long as it takes), so that the caller can do
// something meanwhile and ask again. A FIFO that no writer has opened yet is
// waited for, not taken as ended. A signal that did not interrupt the run
// gives stream_waited.
std::int64_t read_stream(const system_file& file, std::uint8_t* buffer, std::size_t length,
                         int wait_ms);

// Asks for the buffer of a pipe to be made as large as the system lets a
// user make it, so that its reader makes fewer, larger reads: a hint, which
// does nothing for a file that is no pipe or where the system has no such
// call.
void widen_pipe(const system_file& file);

// Writes all of data at the file's end so far, retrying short writes.
bool write_fully(const system_file& file, const std::uint8_t* data, std::size_t length);

// Starts writing bytes [from, from + length) to the disk without waiting: a
// hint, which a later sync_file makes good. Does nothing where the system
// has no such call.
void start_write_back(const system_file& file, std::uint64_t from, std::uint64_t length);

// Asks the system to start reading bytes [from, from + length) of a file into
// its cache, without waiting: a hint, so that reads of many scattered
// blocks keep the device busy. Does nothing where the system has no such
// call.
void prefetch(const system_file& file, std::uint64_t from, std::uint64_t length);

bool sync_file(const system_file& file);

// Closes the file and reports what closing it said.
bool close_file(system_file& file);

// ---- Replacing a file ----------------------------------------------------

// What a name that a file is to be written to leads to.
enum class output_kind {
    absent,  // nothing yet: a new file is created there
    regular,
    folder,
    character_device,
    block_device,
    fifo,
    socket,
    stream,  // a stream of another file (Windows' "file:stream")
    // A name that the system gives an open descriptor (/dev/stdout,
    // /dev/fd/N, /proc/self/fd/N): a redirect's file, which a rename would
    // replace rather than write through.
    descriptor,
    link,  // a symbolic link (Windows: a reparse point), as look_at_name sees it
    other,
};

// Follows name's symbolic links (on Windows, its reparse points) to the
// file that a write through them reaches: target is that file's name (name
// itself where it is no link; for a dangling link, the name it leads to)
// and kind what is there now, or descriptor where the chain passes through
// a descriptor's name. Gives false, with the system's error, where it
// can't be looked at or its links can't be followed (a loop, a link
// through a file, a folder that may not be searched).
bool find_output_target(const char* name, std::string& target, output_kind& kind);

// What is at name itself, a link not followed: absent, regular, link, or
// what else it is. Gives false, with the system's error, where it can't be
// looked at.
bool look_at_name(const std::string& name, output_kind& kind);

// Where the last part of a path, the file's own name, begins: after its
// last separator (on Windows, or after a drive's "C:").
std::size_t file_name_start(const std::string& path);

// The longest name, in bytes, that a file in the folder of path may have.
std::size_t longest_file_name(const std::string& path);

// What is kept of a file that a new one replaces.
struct replaced_file {
    bool exists = false;  // a regular file, to take the permissions of
    std::uint32_t mode = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
};

// Looks at the file a new one will replace. Gives false when the user may
// not write it, as a truncating open would refuse it (root may).
bool inspect_replaced_file(const char* name, replaced_file& old);

enum class create_status { created, exists, failed };

// Creates a new file for writing, never one that exists, with what a plain
// create gives (the umask and the folder's inherited permissions).
create_status create_new_file(const std::string& name, system_file& file);

// Gives the new file what the replaced one had: its permission bits, and its
// owner and group where the process may set them.
bool take_over_permissions(const system_file& file, const replaced_file& old);

// Renames from over to in one step, and makes the rename durable.
bool replace_file(const std::string& from, const std::string& to);

void remove_file(const std::string& name);

// Whether both names lead to one file (through links, say); false where
// either can't be looked at.
bool same_file(const char* one, const char* other);

}  // namespace platform
