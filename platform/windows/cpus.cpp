// The CPUs a run may use on Windows: those of the process's affinity mask,
// which a parent (or `start /affinity`) may have narrowed.
#include "platform/cpus.h"

#include <windows.h>

#include <bit>
#include <thread>

namespace platform {

unsigned usable_cpu_count()
{
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if ((GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) != 0) &&
        process_mask != 0)
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
    const unsigned cpus = std::thread::hardware_concurrency();
    return cpus > 0 ? cpus : 1;
}

}  // namespace platform
