// Unpredictable bytes from the system.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Fills buffer with unpredictable bytes from the system; false on failure.
bool fill_system_random(std::uint8_t* buffer, std::size_t length);

}  // namespace platform
