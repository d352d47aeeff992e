// The CPUs a run may use.
#pragma once

namespace platform {

// The CPUs the process may run on (its affinity mask, and a CPU quota where
// the system sets one). At least 1.
unsigned usable_cpu_count();

}  // namespace platform
