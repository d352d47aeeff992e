// What the process's cgroups allow it: on the way from its own cgroup up to
// the root of the hierarchy it sees, the smallest limit counts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The CPUs a cgroup v2 "cpu.max" text allows ("max 100000" or "QUOTA
// PERIOD"), rounded up; 0 when it sets no limit or can't be read.
unsigned cpus_of_quota(std::string_view cpu_max);

// The bytes a cgroup's memory limit allows: v2's "memory.max" ("max" or a
// number) or v1's "memory.limit_in_bytes" (whose "no limit" is a number
// near 2^63); 0 when it sets no limit or can't be read.
std::uint64_t bytes_of_memory_limit(std::string_view limit);

// The CPU quota (cgroup v2), rounded up; 0 for none.
unsigned cgroup_cpu_limit();

// The memory limit (cgroup v2, or v1's memory controller); 0 for none.
std::uint64_t cgroup_memory_limit();

// The start of a small text file, or nothing when it can't be read.
std::string read_small_file(const std::string& name);
