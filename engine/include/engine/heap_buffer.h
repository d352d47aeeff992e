// The run's large buffers live on the heap, allocated once at the start, so
// that a small stack limit can't crash the tool and a failed allocation is an
// error the run reports rather than an exception or a signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace engine {

struct free_deleter {
    void operator()(void* memory) const { std::free(memory); }
};

using byte_buffer = std::unique_ptr<std::uint8_t[], free_deleter>;

// Gives size bytes, or null when there is not enough memory.
inline byte_buffer allocate_bytes(std::size_t size)
{
    return byte_buffer(static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size)));
}

}  // namespace engine
