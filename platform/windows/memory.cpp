// Mapping and memory on Windows. The image is not mapped here: a mapped
// view whose file is damaged faults in a way a C++ program can't recover
// from without structured exceptions, so reads go through ReadFile.
#include "platform/memory.h"
#include "platform/files.h"

#include <windows.h>

namespace platform {

bool map_for_reading(const system_file&, std::uint64_t, mapped_file&)
{
    return false;
}

bool mapping_may_allocate(const system_file&)
{
    return true;  // no file is mapped here
}

void unmap(mapped_file& map)
{
    map = mapped_file{};
}

void release_mapped_pages(const mapped_file&, std::uint64_t, std::uint64_t) {}

double resident_share(const system_file&, std::uint64_t)
{
    // Windows tells no process what of a file its cache holds.
    return -1;
}

bool run_guarded(void (*work)(void* context), void* context)
{
    work(context);
    return true;
}

std::uint64_t available_memory()
{
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) != 0 ? status.ullAvailPhys : 0;
}

}  // namespace platform
