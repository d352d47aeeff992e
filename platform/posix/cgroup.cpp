#include "cgroup.h"

#include "platform.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>

namespace {

// Limits at or above this are v1's way of saying "none".
constexpr std::uint64_t no_memory_limit = std::uint64_t{1} << 62;

// Whether a comma-separated list holds the word.
bool lists(std::string_view list, std::string_view word)
{
    while (!list.empty()) {
        const auto comma = list.find(',');
        if (list.substr(0, comma) == word)
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// The process's path in a hierarchy of /proc/self/cgroup: the v2 one
// ("0::/user.slice/...") for an empty controller, else the v1 line that
// lists the controller ("4:memory:/docker/..."). Empty when there is none.
std::string own_cgroup(std::string_view controller)
{
    const std::string text = read_small_file("/proc/self/cgroup");
    std::size_t line = 0;
    while (line < text.size()) {
        const std::size_t end = std::min(text.find('\n', line), text.size());
        const std::string_view entry(text.data() + line, end - line);
        line = end + 1;
        const auto first = entry.find(':');
        const auto second = first == std::string_view::npos ? first : entry.find(':', first + 1);
        if (second == std::string_view::npos)
            continue;
        const std::string_view controllers = entry.substr(first + 1, second - first - 1);
        const bool wanted = controller.empty()
                                ? controllers.empty() && entry.substr(0, first) == "0"
                                : lists(controllers, controller);
        if (wanted)
            return std::string(entry.substr(second + 1));
    }
    return {};
}

// The smallest nonzero value of parse(file) in the folder of the process's
// cgroup and those above it, under root; 0 for none.
template <typename value, typename parser>
value smallest_limit(const std::string& root, std::string cgroup, const char* file, parser parse)
{
    value lowest = 0;
    while (!cgroup.empty() && cgroup[0] == '/') {
        const value limit = parse(read_small_file(root + cgroup + "/" + file));
        if (limit != 0)
            lowest = lowest == 0 ? limit : std::min(lowest, limit);
        const auto slash = cgroup.rfind('/');
        if (cgroup.size() == 1)
            break;
        cgroup.resize(slash == 0 ? 1 : slash);
    }
    return lowest;
}

}  // namespace

std::string read_small_file(const std::string& name)
{
    const system_file file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    std::uint8_t text[4096];
    const std::int64_t got = file.is_open() ? read_at(file, text, sizeof text, 0) : -1;
    return got > 0 ? std::string(text, text + got) : std::string();
}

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

std::uint64_t bytes_of_memory_limit(std::string_view limit)
{
    std::uint64_t bytes = 0;
    const char* end = limit.data() + limit.size();
    const auto [stop, error] = std::from_chars(limit.data(), end, bytes);
    if (error != std::errc{} || stop == limit.data() || (stop != end && *stop != '\n'))
        return 0;  // "max", or nothing that can be read
    return bytes >= no_memory_limit ? 0 : bytes;
}

unsigned cgroup_cpu_limit()
{
    return smallest_limit<unsigned>("/sys/fs/cgroup", own_cgroup(""), "cpu.max", cpus_of_quota);
}

std::uint64_t cgroup_memory_limit()
{
    const std::uint64_t v2 = smallest_limit<std::uint64_t>("/sys/fs/cgroup", own_cgroup(""),
                                                           "memory.max", bytes_of_memory_limit);
    const std::uint64_t v1 =
        smallest_limit<std::uint64_t>("/sys/fs/cgroup/memory", own_cgroup("memory"),
                                      "memory.limit_in_bytes", bytes_of_memory_limit);
    return v2 == 0 ? v1 : v1 == 0 ? v2 : std::min(v1, v2);
}
