// The run's large buffers live on the heap (most allocated at its start; a
// stream's batch buffers grow with the batches), so that a small stack
// limit can't crash the tool and a failed allocation is an error the run
// reports rather than an exception or a signal.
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

// Gives an array of count elements, left as malloc leaves them, or null when
// there is not enough memory or count elements would not fit in memory.
template <typename T> std::unique_ptr<T[], free_deleter> allocate_array(std::uint64_t count)
{
    if (count > SIZE_MAX / sizeof(T))
        return nullptr;
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(T);
    return std::unique_ptr<T[], free_deleter>(static_cast<T*>(std::malloc(bytes == 0 ? 1 : bytes)));
}

}  // namespace engine
