// Mapping the image, and how much memory a run may fill, on POSIX systems.
#include "platform/memory.h"
#include "cgroup.h"
#include "platform/files.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if QUORVEL_HAVE_TMPFS_MAGIC
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <string>

namespace platform {

namespace {

// Where a thread that touches a mapped page goes when the page is gone:
// set only while run_guarded runs its work.
thread_local sigjmp_buf* fault_recovery = nullptr;

extern "C" void on_bus_error(int signal_number, siginfo_t*, void*)
{
    if (fault_recovery != nullptr)
        siglongjmp(*fault_recovery, 1);
    // Not a mapped read of ours: die as the signal would have it, when the
    // faulting instruction runs again.
    signal(signal_number, SIG_DFL);
}

void install_bus_error_handler()
{
    static std::atomic<bool> installed{false};
    if (installed.exchange(true))
        return;
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    sigemptyset(&action.sa_mask);
    // The handler leaves by siglongjmp, past the signal mask's restoring:
    // SA_NODEFER keeps SIGBUS unblocked, so a second fault is caught too.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigaction(SIGBUS, &action, nullptr);
}

// MemAvailable from /proc/meminfo, or else the free pages; 0 where neither
// can be had.
std::uint64_t system_available_memory()
{
    const std::string text = read_small_file("/proc/meminfo");
    const auto at = text.find("MemAvailable:");
    if (at != std::string::npos) {
        std::uint64_t kib = 0;
        const char* start = text.data() + at + 13;
        while (*start == ' ')
            ++start;
        if (std::from_chars(start, text.data() + text.size(), kib).ec == std::errc{})
            return kib * 1024;
    }
#if QUORVEL_HAVE_AVPHYS_PAGES
    const long pages = ::sysconf(_SC_AVPHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && page_size > 0
               ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size)
               : 0;
#else
    return 0;
#endif
}

}  // namespace

bool mapping_may_allocate(const system_file& file)
{
    // A file read from past its start (standard input's offset) is never
    // mapped: map_for_reading refuses it.
    if (file.start != 0)
        return true;
    const int fd = static_cast<int>(file.native);
#if QUORVEL_HAVE_TMPFS_MAGIC
    // A file in memory (tmpfs, ramfs): a fault on a hole gives it a page
    // that only its removal frees, and one on a page swapped out brings it
    // back; reclaim can't just drop either, as it drops page cache.
    struct statfs where {};
    if (::fstatfs(fd, &where) != 0)
        return true;
    const auto type = static_cast<std::uint32_t>(where.f_type);
    if (type == TMPFS_MAGIC || type == RAMFS_MAGIC)
        return true;
#endif
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return true;
#if QUORVEL_HAVE_SEEK_HOLE
    // The first hole, which is the end of the file where there is none. (The
    // file offset it moves is no one's: every read is positioned.)
    const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
    if (hole >= 0)
        return hole < status.st_size;
#endif
    // Fewer blocks than the size takes: holes somewhere. (A file system that
    // packs or compresses files may count fewer too; those are read block
    // by block, which is safe.)
    return static_cast<std::uint64_t>(status.st_blocks) * 512 <
           static_cast<std::uint64_t>(status.st_size);
}

bool map_for_reading(const system_file& file, std::uint64_t size, mapped_file& map)
{
    // A map starts at a page, which the start of standard input's bytes need
    // not: those are read at offsets.
    if (size == 0 || size > SIZE_MAX || file.start != 0)
        return false;
    install_bus_error_handler();
    void* bytes = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED,
                         static_cast<int>(file.native), 0);
    if (bytes == MAP_FAILED)
        return false;
    map.bytes = static_cast<const std::uint8_t*>(bytes);
    map.size = size;
    return true;
}

void unmap(mapped_file& map)
{
    if (map.bytes != nullptr)
        ::munmap(const_cast<std::uint8_t*>(map.bytes), static_cast<std::size_t>(map.size));
    map = mapped_file{};
}

void release_mapped_pages(const mapped_file& map, std::uint64_t from, std::uint64_t length)
{
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t start = from / page * page;
    const std::uint64_t end = std::min(from + length, map.size);
    if (map.bytes == nullptr || end <= start)
        return;
    // A hint: where it fails, unmapping does it all.
    (void)::madvise(const_cast<std::uint8_t*>(map.bytes) + start,
                    static_cast<std::size_t>(end - start), MADV_DONTNEED);
}

double resident_share(const system_file& file, std::uint64_t size)
{
#if QUORVEL_HAVE_MINCORE
    const int fd = static_cast<int>(file.native);
    struct stat status {};
    if (size == 0 || size > SIZE_MAX || file.start != 0 || ::fstat(fd, &status) != 0)
        return -1;
    // Linux tells what of a file's page cache is in memory only to a process
    // that owns the file or could write it; to others, only the pages that
    // they have mapped themselves, which here is none.
    const bool told = status.st_uid == ::geteuid() || ::geteuid() == 0 ||
                      (status.st_mode & S_IWOTH) != 0 ||
                      ((status.st_mode & S_IWGRP) != 0 && status.st_gid == ::getegid());
    if (!told)
        return -1;
    // A map that can't be read: the look touches none of the file's pages.
    void* bytes = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_NONE, MAP_SHARED, fd, 0);
    if (bytes == MAP_FAILED)
        return -1;
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t pages = (size + page - 1) / page;
    // Enough pages to tell most from few, spread over the whole file; a
    // system call each, which costs far less than a page read from a disk.
    const std::uint64_t samples = std::min<std::uint64_t>(pages, 1024);
    std::uint64_t resident = 0;
    std::uint64_t asked = 0;
    for (std::uint64_t i = 0; i < samples; ++i) {
        unsigned char in_memory = 0;
        const std::uint64_t at = i * pages / samples * page;
        if (::mincore(static_cast<std::uint8_t*>(bytes) + at, 1, &in_memory) != 0)
            continue;
        ++asked;
        resident += in_memory & 1U;
    }
    ::munmap(bytes, static_cast<std::size_t>(size));
    return asked == 0 ? -1 : static_cast<double>(resident) / static_cast<double>(asked);
#else
    (void)file;
    (void)size;
    return -1;
#endif
}

bool run_guarded(void (*work)(void* context), void* context)
{
    sigjmp_buf recovery;
    // The mask is not saved: SA_NODEFER leaves it as it was.
    if (sigsetjmp(recovery, 0) != 0) {
        fault_recovery = nullptr;
        return false;
    }
    fault_recovery = &recovery;
    work(context);
    fault_recovery = nullptr;
    return true;
}

std::uint64_t available_memory()
{
    // A cgroup's headroom, not its limit: what others in it hold is no
    // more the run's than what other processes hold of the machine's.
    return std::min(system_available_memory(), cgroup_memory_headroom());
}

}  // namespace platform
