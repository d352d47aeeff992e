// Errors, randomness and the standard streams on POSIX systems.
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/interrupts.h"
#include "platform/random.h"
#include "standard_input.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#if QUORVEL_HAVE_GETRANDOM
#include <sys/random.h>
#elif QUORVEL_HAVE_GETENTROPY
#if __has_include(<sys/random.h>)
#include <sys/random.h>  // getentropy on macOS
#endif
#else
#include <cstdlib>  // arc4random_buf
#endif

namespace platform {

int last_system_error()
{
    return errno;
}

std::string system_error_text(int error)
{
    return std::strerror(error);
}

int is_a_folder_error()
{
    return EISDIR;
}

int illegal_seek_error()
{
    return ESPIPE;
}

bool is_interruption(int error)
{
    return error == EINTR && interrupt_requested();
}

bool fill_system_random(std::uint8_t* buffer, std::size_t length)
{
#if QUORVEL_HAVE_GETRANDOM
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got = ::getrandom(buffer + done, length - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
#elif QUORVEL_HAVE_GETENTROPY
    // At most 256 bytes a call.
    for (std::size_t done = 0; done < length; done += 256) {
        const std::size_t part = length - done < 256 ? length - done : 256;
        if (::getentropy(buffer + done, part) != 0)
            return false;
    }
    return true;
#else
    ::arc4random_buf(buffer, length);
    return true;
#endif
}

namespace {

bool standard_input_closed = false;

}  // namespace

bool standard_input_was_closed()
{
    return standard_input_closed;
}

void prepare_standard_streams()
{
    // Lowest first: open() takes the lowest free number, which is then fd.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // Input opened for writing and output for reading: a use of it
        // fails with EBADF, as on the closed descriptor.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (opened >= 0 && opened != fd)
            ::close(opened);
        if (fd == STDIN_FILENO)
            standard_input_closed = true;
    }
}

bool standard_streams_share_a_file()
{
    struct stat output {};
    struct stat error {};
    return ::fstat(STDOUT_FILENO, &output) == 0 && ::fstat(STDERR_FILENO, &error) == 0 &&
           output.st_dev == error.st_dev && output.st_ino == error.st_ino;
}

bool flush_stdout(std::string& reason)
{
    errno = 0;
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0)
        return true;
    // An earlier failed write sets the error flag without a current errno.
    const int error_number = errno;
    reason = error_number != 0 ? std::strerror(error_number) : "write error";
    return false;
}

bool is_terminal(standard_stream stream)
{
    return ::isatty(stream == standard_stream::output ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

unsigned terminal_columns(standard_stream stream)
{
    struct winsize size {};
    const int fd = stream == standard_stream::output ? STDOUT_FILENO : STDERR_FILENO;
    return ::ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

char** utf8_arguments(int&, char** argv)
{
    return argv;
}

}  // namespace platform
