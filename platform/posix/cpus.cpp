// The CPUs a run may use on POSIX systems: the affinity mask where the
// system has one, lowered to a cgroup v2 CPU quota.
#include "cpu_quota.h"
#include "platform.h"

#include <fcntl.h>
#include <unistd.h>
#if QUORVEL_HAVE_SCHED_GETAFFINITY
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>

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

// The start of a small text file, or nothing when it can't be read.
std::string read_small_file(const std::string& name)
{
    const system_file file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    std::uint8_t text[4096];
    const std::int64_t got = file.is_open() ? read_at(file, text, sizeof text, 0) : -1;
    return got > 0 ? std::string(text, text + got) : std::string();
}

// The cgroup v2 path of this process ("0::/user.slice/..."), or empty.
std::string own_cgroup()
{
    const std::string text = read_small_file("/proc/self/cgroup");
    const auto line = text.find("0::/");
    if (line == std::string::npos || (line != 0 && text[line - 1] != '\n'))
        return {};
    const auto end = text.find('\n', line);
    return text.substr(line + 3, end == std::string::npos ? std::string::npos : end - line - 3);
}

// The smallest quota on the way from the process's cgroup up to the root
// of the hierarchy that this process sees.
unsigned quota_cpu_count()
{
    std::string cgroup = own_cgroup();
    unsigned lowest = 0;
    while (true) {
        const unsigned cpus =
            cpus_of_quota(read_small_file("/sys/fs/cgroup" + cgroup + "/cpu.max"));
        if (cpus != 0)
            lowest = lowest == 0 ? cpus : std::min(lowest, cpus);
        const auto slash = cgroup.rfind('/');
        if (cgroup.empty() || slash == std::string::npos)
            break;
        cgroup.resize(slash);
    }
    return lowest;
}

}  // namespace

unsigned cpus_of_quota(std::string_view cpu_max)
{
    const auto space = cpu_max.find(' ');
    if (space == std::string_view::npos)
        return 0;
    unsigned long long quota = 0;
    unsigned long long period = 0;
    const char* quota_end = cpu_max.data() + space;
    if (std::from_chars(cpu_max.data(), quota_end, quota).ptr != quota_end)
        return 0;  // "max", or nothing that can be read
    const char* period_end = cpu_max.data() + cpu_max.size();
    const auto [end, error] = std::from_chars(quota_end + 1, period_end, period);
    if (error != std::errc{} || period == 0 || quota == 0 || (end != period_end && *end != '\n'))
        return 0;
    const unsigned long long cpus = (quota + period - 1) / period;
    return static_cast<unsigned>(std::min<unsigned long long>(cpus, 1U << 20));
}

unsigned usable_cpu_count()
{
    const unsigned cpus = affinity_cpu_count();
    const unsigned quota = quota_cpu_count();
    return quota != 0 ? std::max(1U, std::min(cpus, quota)) : cpus;
}
