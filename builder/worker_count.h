// How many threads a run may hash on: the CPUs it is allowed to use.
#pragma once

#include <string_view>

// The CPUs in the process's affinity mask (so `taskset` limits it), lowered
// to the cgroup v2 CPU quota of the process's cgroup or of any cgroup above
// it, rounded up. At least 1.
unsigned usable_cpu_count();

// The CPUs a cgroup v2 "cpu.max" text allows ("max 100000" or "QUOTA
// PERIOD"), rounded up; 0 when it sets no limit or can't be read.
unsigned cpus_of_quota(std::string_view cpu_max);
