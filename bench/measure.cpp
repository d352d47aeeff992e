// Runs a command and reports its wall time in seconds, its peak resident
// memory in KiB and its exit status. The command is started from this small
// process rather than from the benchmark's interpreter, because a child's
// peak memory includes what it inherited before exec.
//
// Usage: quorvel_measure COMMAND [ARGUMENT...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COMMAND [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child < 0)
        return 2;
    if (child == 0) {
        ::execv(argv[1], argv + 1);
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(child, &status, 0, &usage) != child)
        return 2;
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    // On standard error, so that it stays apart from what the command prints.
    std::fprintf(stderr, "%.6f %ld %d\n", seconds.count(), usage.ru_maxrss,
                 WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}
