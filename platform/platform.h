// What the engine and the two programs need of the operating system, in one
// small interface. posix/ and windows/ implement it, each in files of its
// own; nothing outside them includes a system header. Names of files are
// UTF-8 on every system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---- Errors ------------------------------------------------------------

// The calling thread's last system error: errno, or GetLastError() on
// Windows. Every call below that fails leaves its reason there.
int last_system_error();
// The system's own text for an error, as a line ends it ("No such file or
// directory").
std::string system_error_text(int error);
// The error of a file that must be a file but is a folder.
int is_a_folder_error();
// Whether a call failed because an interrupt of the run cut it short (see
// interrupt_requested).
bool is_interruption(int error);

// ---- Files ---------------------------------------------------------------

inline constexpr std::intptr_t no_native_file = -1;

// Owns one open file (a descriptor, or a HANDLE) and closes it unless
// release() handed it on.
struct system_file {
    std::intptr_t native = no_native_file;

    system_file() = default;
    explicit system_file(std::intptr_t opened) : native(opened) {}
    system_file(const system_file&) = delete;
    system_file& operator=(const system_file&) = delete;
    ~system_file();

    bool is_open() const { return native != no_native_file; }
    std::intptr_t release();
};

enum class open_outcome {
    opened,
    missing_or_denied,  // no such file, or the user may not read it
    failed,             // any other reason
};

// Opens a file for reading without letting a FIFO hang the open; reads then
// wait for data as usual.
open_outcome open_for_reading(const char* name, system_file& file);

// Another open file of the same file for a thread of its own (threads that
// share one contend for it on every read), or a duplicate where the system
// can't give one. Not open on failure.
void reopen_for_reading(const system_file& file, system_file& other);

enum class file_kind { regular, folder, other };

// Gives false on failure.
bool describe_file(const system_file& file, file_kind& kind, std::int64_t& size);

// The size of a device that holds a disk's bytes (a disk, a partition, a
// disc in its drive), where the system tells it; false for anything else.
bool device_size(const system_file& file, std::uint64_t& size);

// Reads length bytes from position, retrying short reads, and gives the
// number read: fewer than length only where the file ends first. Gives -1 on
// failure. A signal retries the read unless it interrupted the run.
std::int64_t read_at(const system_file& file, std::uint8_t* buffer, std::size_t length,
                     std::uint64_t position);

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

// ---- Mapping a file ------------------------------------------------------

// A file's bytes seen in memory, read-only, as the page cache holds them.
struct mapped_file {
    const std::uint8_t* bytes = nullptr;
    std::uint64_t size = 0;
};

// Maps the first size bytes of an open regular file. Gives false where the
// system refuses (a tight address-space limit, say) or has no such mapping
// that a shrinking file can't turn into a crash (Windows); reads then go
// through read_at.
bool map_for_reading(const system_file& file, std::uint64_t size, mapped_file& map);
// Whether a page fault on a map of the open regular file could allocate
// storage that stays until the file is removed: a file with holes, or one in
// memory (tmpfs), whose holes a fault fills. Positioned reads of a hole
// allocate nothing. True where it can't be told.
bool mapping_may_allocate(const system_file& file);
void unmap(mapped_file& map);

// Runs work(context) on the calling thread. Gives false, at once, when the
// work touched a page of a mapping that its file no longer has (another
// process cut the file short): the work ends there, as if it had returned.
bool run_guarded(void (*work)(void* context), void* context);

// Bytes of memory the run may fill without pressing others out: what the
// system has available, lowered to what a memory limit of the process's
// cgroups leaves once the cgroup's present use is counted. 0 where it can't
// be told.
std::uint64_t available_memory();

// ---- Replacing a file ------------------------------------------------------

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
    other,
};

// Follows name's symbolic links (on Windows, its reparse points) to the
// file that a write through them reaches: target is that file's name (name
// itself where it is no link; for a dangling link, the name it leads to)
// and kind what is there now. Gives false, with the system's error, where
// it can't be looked at.
bool find_output_target(const char* name, std::string& target, output_kind& kind);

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

enum class create_outcome { created, exists, failed };

// Creates a new file for writing, never one that exists, with what a plain
// create gives (the umask and the folder's inherited permissions).
create_outcome create_new_file(const std::string& name, system_file& file);

// Gives the new file what the replaced one had: its permission bits, and its
// owner and group where the process may set them.
bool take_over_permissions(const system_file& file, const replaced_file& old);

// Renames from over to in one step, and makes the rename durable.
bool replace_file(const std::string& from, const std::string& to);

void remove_file(const std::string& name);

// Whether both names lead to one file (through links, say); false where
// either can't be looked at.
bool same_file(const char* one, const char* other);

// ---- The rest of the system ---------------------------------------------------

// Fills buffer with unpredictable bytes from the system; false on failure.
bool fill_system_random(std::uint8_t* buffer, std::size_t length);

// The CPUs the process may run on (its affinity mask, and a CPU quota where
// the system sets one). At least 1.
unsigned usable_cpu_count();

// Ctrl-C, SIGTERM, SIGHUP (on Windows: Ctrl-C, Ctrl-Break, a closed console)
// are noted instead of ending the process, so that the run can clean up; a
// signal that was ignored when the program started (nohup, a background
// job) stays ignored. With broken_pipes_fail_writes, a closed pipe or a
// file-size limit surfaces as a failed write instead of a signal.
void install_interrupt_handlers(bool broken_pipes_fail_writes);
// Safe to ask from any thread.
bool interrupt_requested();
// After the clean-up: an interrupted run ends here as the interrupt would
// have ended it (the signal's default action; on Windows the exit status of
// Ctrl-C), so that a shell or make sees it. Returns when there was none.
void end_by_interrupt();
// How end_by_interrupt ends a run, in the words of --help: "ends by its
// signal".
const char* interrupted_run_ending();
// Runs start(context) with interrupts held off the calling thread, so that
// the threads it starts never take them: an interrupt must reach the thread
// that ends the run. (A plain function: nothing here may allocate.)
void start_threads_without_interrupts(void (*start)(void* context), void* context);

// Standard output and error carry bytes as they are, on every system. On
// Windows a console they go to is switched to UTF-8 for the run, and back
// as the process ends.
void prepare_standard_streams();

// Flushes standard output. Gives false, with the reason as an error line
// ends, where that or an earlier write to it failed: the system's error of
// the failed write, or "write error" where none was kept.
bool flush_stdout(std::string& reason);

enum class standard_stream { output, error };
bool is_terminal(standard_stream stream);
// The width of the terminal (on Windows, the console window) that stream
// shows on, asked anew each time so that a resize is followed; 0 where it
// is none or can't say.
unsigned terminal_columns(standard_stream stream);

// The program's arguments as UTF-8, argv[0] first and a null after the
// last: argv itself where the system hands them over so, else a copy made
// once for the whole run (argv where it can't be made). Allocates nothing
// that could throw: a program short of memory still reports it.
char** utf8_arguments(int& argc, char** argv);
