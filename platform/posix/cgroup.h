// What the process's cgroups allow it: on the way from its own cgroup up to
// the root of the hierarchy it sees, the tightest limit counts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The headroom of a cgroup that sets no memory limit.
inline constexpr std::uint64_t unlimited_memory = UINT64_MAX;

// The CPUs a cgroup v2 "cpu.max" text allows ("max 100000" or "QUOTA
// PERIOD"), rounded up; 0 when it sets no limit or can't be read.
unsigned cpus_of_quota(std::string_view cpu_max);

// The bytes a cgroup's memory limit allows: v2's "memory.max" ("max" or a
// number) or v1's "memory.limit_in_bytes" (whose "no limit" is a number
// near 2^63); 0 when it sets no limit or can't be read.
std::uint64_t bytes_of_memory_limit(std::string_view limit);

// The number on the line of a "memory.stat" text that starts with key
// ("inactive_file 4096"); 0 where there is none.
std::uint64_t memory_stat_value(std::string_view stat, std::string_view key);

// What a cgroup leaves of its memory limit: limit (a "memory.max" or
// "memory.limit_in_bytes" text) less usage ("memory.current" or
// "memory.usage_in_bytes"), of which reclaimable bytes of page cache count
// as free, since reclaim drops them first. unlimited_memory where the limit
// sets none; 0 where the use fills the limit or can't be read.
std::uint64_t memory_headroom(std::string_view limit, std::string_view usage,
                              std::uint64_t reclaimable);

// The files of a hierarchy's memory controller: the limit, the usage, and
// the line of memory.stat that counts the usage's reclaimable page cache
// (the inactive file pages, which reclaim takes first; the active ones are
// in use).
struct memory_files {
    const char* limit;
    const char* usage;
    const char* reclaimable;
};
// v1's usage takes the cgroups below in, as the total_ counts of its
// memory.stat do; v2's counts all do.
inline constexpr memory_files v2_memory_files{"memory.max", "memory.current", "inactive_file"};
inline constexpr memory_files v1_memory_files{"memory.limit_in_bytes", "memory.usage_in_bytes",
                                              "total_inactive_file"};

// The least memory headroom of the cgroup (a path such as "/a/b") and of
// those above it in the hierarchy whose root folder is root;
// unlimited_memory where none sets a limit.
std::uint64_t least_memory_headroom(const std::string& root, const std::string& cgroup,
                                    const memory_files& files);

// The CPU quota (cgroup v2), rounded up; 0 for none.
unsigned cgroup_cpu_limit();

// The least memory headroom of the process's cgroup and those above it,
// in cgroup v2 and in v1's memory controller; unlimited_memory for none.
std::uint64_t cgroup_memory_headroom();

// The start of a small text file, or nothing when it can't be read.
std::string read_small_file(const std::string& name);

}  // namespace platform
