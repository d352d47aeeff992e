// The cgroup v2 CPU quota, which lowers the CPUs a run may use: on the way
// from the process's cgroup up to the root, the smallest "cpu.max" counts.
#pragma once

#include <string_view>

// The CPUs a cgroup v2 "cpu.max" text allows ("max 100000" or "QUOTA
// PERIOD"), rounded up; 0 when it sets no limit or can't be read.
unsigned cpus_of_quota(std::string_view cpu_max);
