// A system_file keeps a Windows handle in the integer that holds a POSIX
// descriptor elsewhere; this is the one place that turns it back.
#pragma once

#include <windows.h>

#include <cstdint>

namespace platform {

inline HANDLE handle_of_native(std::intptr_t native)
{
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the handle was kept as an integer
    return reinterpret_cast<HANDLE>(native);
}

}  // namespace platform
