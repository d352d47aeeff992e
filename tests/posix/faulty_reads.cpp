// Test helper for POSIX systems, loaded with LD_PRELOAD: positioned reads
// (pread, pread64) of one file that overlap given byte ranges fail with
// EIO, as reads of bad sectors do, and every positioned read of it may be
// made slow, as on a dying drive. A signal cuts a slow read short with
// EINTR, as it would a real one.
//
//   QUORVEL_FAULTY_FILE    the file (any name of it: it is told by device
//                          and inode)
//   QUORVEL_FAULTY_RANGES  START-END[,START-END...]: byte ranges, END
//                          excluded, in decimal
//   QUORVEL_SLOW_READS_MS  how long each positioned read of the file takes,
//                          at least
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace {

using pread_call = ssize_t (*)(int, void*, size_t, off_t);

constexpr int max_ranges = 64;

struct faults {
    bool ready = false;
    bool known = false;  // the file could be looked at
    dev_t device = 0;
    ino_t inode = 0;
    int range_count = 0;
    std::uint64_t starts[max_ranges] = {};
    std::uint64_t ends[max_ranges] = {};
    long slow_ms = 0;
    pread_call real = nullptr;
};

faults state;

void read_ranges(const char* text)
{
    while (text != nullptr && *text != '\0' && state.range_count < max_ranges) {
        char* end = nullptr;
        const std::uint64_t start = std::strtoull(text, &end, 10);
        if (*end != '-')
            return;
        const std::uint64_t stop = std::strtoull(end + 1, &end, 10);
        state.starts[state.range_count] = start;
        state.ends[state.range_count] = stop;
        ++state.range_count;
        text = *end == ',' ? end + 1 : nullptr;
    }
}

// Set up at the first call rather than in a constructor, so that the order
// in which the libraries start does not matter.
faults& prepared()
{
    if (!state.ready) {
        state.real = reinterpret_cast<pread_call>(dlsym(RTLD_NEXT, "pread64"));
        const char* name = std::getenv("QUORVEL_FAULTY_FILE");
        struct stat status {};
        if (name != nullptr && stat(name, &status) == 0) {
            state.known = true;
            state.device = status.st_dev;
            state.inode = status.st_ino;
        }
        read_ranges(std::getenv("QUORVEL_FAULTY_RANGES"));
        const char* slow = std::getenv("QUORVEL_SLOW_READS_MS");
        state.slow_ms = slow != nullptr ? std::strtol(slow, nullptr, 10) : 0;
        state.ready = true;
    }
    return state;
}

bool is_the_file(const faults& f, int fd)
{
    struct stat status {};
    return f.known && fstat(fd, &status) == 0 && status.st_dev == f.device &&
           status.st_ino == f.inode;
}

// Sleeps; false where a signal cut the sleep short.
bool take_time(long ms)
{
    timespec left{ms / 1000, (ms % 1000) * 1000000};
    return nanosleep(&left, &left) == 0;
}

ssize_t faulty_pread(int fd, void* buffer, size_t count, off_t offset)
{
    faults& f = prepared();
    if (f.real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    if (!is_the_file(f, fd))
        return f.real(fd, buffer, count, offset);
    if (f.slow_ms > 0 && !take_time(f.slow_ms)) {
        errno = EINTR;
        return -1;
    }
    const auto start = static_cast<std::uint64_t>(offset);
    const std::uint64_t end = start + count;
    for (int i = 0; i < f.range_count; ++i) {
        if (count > 0 && start < f.ends[i] && f.starts[i] < end) {
            errno = EIO;
            return -1;
        }
    }
    return f.real(fd, buffer, count, offset);
}

}  // namespace

// The C library names these parameters with names reserved to it.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    return faulty_pread(fd, buffer, count, offset);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off_t offset)
{
    return faulty_pread(fd, buffer, count, offset);
}
