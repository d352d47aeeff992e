// The CPUs a run may use on POSIX systems: the affinity mask where the
// system has one, lowered to a cgroup v2 CPU quota.
#include "platform/cpus.h"
#include "cgroup.h"

#include <unistd.h>
#if QUORVEL_HAVE_SCHED_GETAFFINITY
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>

namespace platform {

namespace {

#if QUORVEL_HAVE_SCHED_GETAFFINITY
unsigned affinity_cpu_count()
{
    // Large enough for any machine this runs on; the kernel refuses a mask
    // smaller than its own, so grow it until it fits.
    for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 20); cpus *= 2) {
        cpu_set_t* mask = CPU_ALLOC(cpus);
        if (mask == nullptr)
            return 1;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, mask);
        const int got = sched_getaffinity(0, size, mask);
        const int count = got == 0 ? CPU_COUNT_S(size, mask) : 0;
        CPU_FREE(mask);
        if (got == 0)
            return static_cast<unsigned>(std::max(count, 1));
        if (errno != EINVAL)
            break;
    }
    return 1;
}
#else
unsigned affinity_cpu_count()
{
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 1 ? static_cast<unsigned>(online) : 1;
}
#endif

}  // namespace

unsigned usable_cpu_count()
{
    const unsigned cpus = affinity_cpu_count();
    const unsigned quota = cgroup_cpu_limit();
    return quota != 0 ? std::max(1U, std::min(cpus, quota)) : cpus;
}

}  // namespace platform
