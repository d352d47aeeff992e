/*
 * Works out how many CPUs and how much memory the process's cgroups leave it. The process's path
 * comes from /proc/self/cgroup; each_level then walks from that folder up to the root, and at each
 * level the text of a control file is parsed and the smallest result kept. A limit that is missing
 * or can't be parsed counts as none, so a system without cgroups ends up unrestricted. Nothing is
 * cached: each query reads the files anew.
 */
#include "cgroup.h"

#include "platform/files.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>

namespace platform {

namespace {

// Limits at or above this are v1's way of saying "none".
constexpr std::uint64_t no_memory_limit = std::uint64_t{1} << 62;

// Whether a comma-separated list holds the word.
bool lists(std::string_view list, std::string_view word)
{
    // Compares whole words, so "cpu" is not found in "cpuset,memory". For the last word comma is
    // npos, and substr then takes all that is left.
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
        // A last line without a newline ends at the text's size; line then lies past it and the
        // loop stops.
        const std::size_t end = std::min(text.find('\n', line), text.size());
        const std::string_view entry(text.data() + line, end - line);
        line = end + 1;
        const auto first = entry.find(':');
        // Only the first two colons separate fields, since the path may hold colons too.
        // "4:cpu,memory:/a" gives the list "cpu,memory" and the path "/a".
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

// Calls visit(folder) for the folder of the process's cgroup and each one
// above it, up to root.
template <typename visitor>
void each_level(const std::string& root, std::string cgroup, visitor visit)
{
    // "/a/b" visits root + "/a/b", root + "/a" and root + "/". An empty path, from a hierarchy the
    // process is not in, visits nothing.
    while (!cgroup.empty() && cgroup[0] == '/') {
        visit(root + cgroup);
        const auto slash = cgroup.rfind('/');
        if (cgroup.size() == 1)
            break;
        // Keeps the slash of a top-level path, so that "/" itself is still visited before the size
        // test ends the loop.
        cgroup.resize(slash == 0 ? 1 : slash);
    }
}

// A decimal number that ends the text or its first line.
bool read_number(std::string_view text, std::uint64_t& number)
{
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    // "4096\n" passes; "max", "4096 kB" and a number too large for 64 bits fail.
    return error == std::errc{} && stop != text.data() && (stop == end || *stop == '\n');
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
    // A quota too large for the type also stops at quota_end, but leaves quota 0, which the test
    // below turns into no limit.
    if (std::from_chars(cpu_max.data(), quota_end, quota).ptr != quota_end)
        return 0;  // "max", or nothing that can be read
    const char* period_end = cpu_max.data() + cpu_max.size();
    const auto [end, error] = std::from_chars(quota_end + 1, period_end, period);
    if (error != std::errc{} || period == 0 || quota == 0 || (end != period_end && *end != '\n'))
        return 0;
    // Rounds up: 150000 of 100000 gives 249999 / 100000 = 2 CPUs. The cap keeps the cast to
    // unsigned from cutting bits off.
    const unsigned long long cpus = (quota + period - 1) / period;
    return static_cast<unsigned>(std::min<unsigned long long>(cpus, 1U << 20));
}

std::uint64_t bytes_of_memory_limit(std::string_view limit)
{
    std::uint64_t bytes = 0;
    if (!read_number(limit, bytes))
        return 0;  // "max", or nothing that can be read
    return bytes >= no_memory_limit ? 0 : bytes;
}

std::uint64_t memory_stat_value(std::string_view stat, std::string_view key)
{
    std::size_t line = 0;
    while (line < stat.size()) {
        const std::string_view rest = stat.substr(line);
        // The space after the key rules out longer names that merely begin with it, and the size
        // test keeps that index in range.
        if (rest.size() > key.size() && rest.substr(0, key.size()) == key &&
            rest[key.size()] == ' ') {
            std::uint64_t value = 0;
            return read_number(rest.substr(key.size() + 1), value) ? value : 0;
        }
        const auto end = rest.find('\n');
        if (end == std::string_view::npos)
            break;
        line += end + 1;
    }
    return 0;
}

std::uint64_t memory_headroom(std::string_view limit, std::string_view usage,
                              std::uint64_t reclaimable)
{
    const std::uint64_t bytes = bytes_of_memory_limit(limit);
    if (bytes == 0)
        return unlimited_memory;
    std::uint64_t used = 0;
    if (!read_number(usage, used))
        return 0;  // a limit of unknown fill: taken as full, which is safe
    // Usage and stat are read at different moments, so reclaimable may exceed used; the min stops
    // the subtraction from wrapping. Limit 1000, usage 900 and reclaimable 300 leave 400.
    used -= std::min(used, reclaimable);
    return bytes > used ? bytes - used : 0;
}

std::uint64_t least_memory_headroom(const std::string& root, const std::string& cgroup,
                                    const memory_files& files)
{
    std::uint64_t least = unlimited_memory;
    each_level(root, cgroup, [&](const std::string& folder) {
        const std::string limit = read_small_file(folder + "/" + files.limit);
        if (bytes_of_memory_limit(limit) == 0)
            return;
        const std::uint64_t reclaimable =
            memory_stat_value(read_small_file(folder + "/memory.stat"), files.reclaimable);
        least = std::min(least, memory_headroom(limit, read_small_file(folder + "/" + files.usage),
                                                reclaimable));
    });
    return least;
}

unsigned cgroup_cpu_limit()
{
    unsigned lowest = 0;
    each_level("/sys/fs/cgroup", own_cgroup(""), [&](const std::string& folder) {
        const unsigned cpus = cpus_of_quota(read_small_file(folder + "/cpu.max"));
        // 0 stands for no quota, so it can't enter the min: levels of 0, 4 and 2 give 2.
        if (cpus != 0)
            lowest = lowest == 0 ? cpus : std::min(lowest, cpus);
    });
    return lowest;
}

std::uint64_t cgroup_memory_headroom()
{
    // A hierarchy that isn't mounted yields unlimited_memory, the largest value, so the other one
    // decides.
    return std::min(
        least_memory_headroom("/sys/fs/cgroup", own_cgroup(""), v2_memory_files),
        least_memory_headroom("/sys/fs/cgroup/memory", own_cgroup("memory"), v1_memory_files));
}

}  // namespace platform
