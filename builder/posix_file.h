// Thin wrappers over POSIX file descriptors: ownership, and reads and writes
// that finish what they start.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

static_assert(sizeof(off_t) == 8, "file positions must be 64-bit");

// Owns one open descriptor and closes it unless release() handed it on.
struct file_descriptor {
    int fd = -1;

    file_descriptor() = default;
    explicit file_descriptor(int opened) : fd(opened) {}
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    ~file_descriptor();

    bool is_open() const { return fd >= 0; }
    int release();
};

// Reads length bytes from position, retrying short reads, and gives the
// number read: fewer than length only where the file ends first. Gives -1 on
// failure, with errno saying why. A signal retries the read unless it asked
// the run to stop (see interrupts.h): then errno is EINTR.
std::int64_t read_at(int fd, std::uint8_t* buffer, std::size_t length, off_t position);

// Writes all of data, retrying short writes. On failure errno says why; as
// for read_at, EINTR means that the run was interrupted.
bool write_fully(int fd, const std::uint8_t* data, std::size_t length);
