#include "posix_file.h"

#include "interrupts.h"

#include <unistd.h>

#include <cerrno>

namespace {

// A call cut short by a signal is made again, unless the signal was an
// interrupt of the run: a read that would block for ever must not keep it.
bool retry_after(int error_number)
{
    return error_number == EINTR && !interrupt_requested();
}

}  // namespace

file_descriptor::~file_descriptor()
{
    if (fd >= 0)
        ::close(fd);
}

int file_descriptor::release()
{
    const int released = fd;
    fd = -1;
    return released;
}

std::int64_t read_at(int fd, std::uint8_t* buffer, std::size_t length, off_t position)
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got =
            ::pread(fd, buffer + done, length - done, position + static_cast<off_t>(done));
        if (got < 0) {
            if (retry_after(errno))
                continue;
            return -1;
        }
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

bool write_fully(int fd, const std::uint8_t* data, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t put = ::write(fd, data + done, length - done);
        if (put < 0) {
            if (retry_after(errno))
                continue;
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}
