// Memory: a file mapped for reading, a fault in that map, and the memory a
// run may fill.
#pragma once

#include "platform/files.h"

#include <cstdint>

namespace platform {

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

// Lets go of this process's hold on the pages of map's bytes [from, from +
// length), which stay in the file's cache and are faulted in again if
// touched: so that unmapping, one page at a time on one thread, costs
// little. Threads may each let go of a part of a map side by side.
void release_mapped_pages(const mapped_file& map, std::uint64_t from, std::uint64_t length);

// What share of the first size bytes of an open regular file the system
// holds in memory, from a sample of its pages: from 0 to 1, or -1 where the
// system can't tell (Windows has no such question; Linux answers it only for
// a file the process owns or could write, and for others would say none).
double resident_share(const system_file& file, std::uint64_t size);

// Runs work(context) on the calling thread. Gives false, at once, when the
// work touched a page of a mapping that its file no longer has (another
// process cut the file short): the work ends there, as if it had returned.
bool run_guarded(void (*work)(void* context), void* context);

// Bytes of memory the run may fill without pressing others out: what the
// system has available, lowered to what a memory limit of the process's
// cgroups leaves once the cgroup's present use is counted. 0 where it can't
// be told.
std::uint64_t available_memory();

}  // namespace platform
