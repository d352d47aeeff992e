// Runs a command and reports its wall time in seconds, its peak resident
// memory in KiB, its exit status, the peaks of its anonymous and of its
// file-backed resident memory in KiB (RssAnon and RssFile: a mapped image's
// pages are page cache, not the program's own), the bytes it had read from
// the device (read_bytes of /proc/PID/io, taken once it has exited but
// before it is reaped; -1 where that can't be read) and the CPU seconds of
// all its threads, user and system. The command is started from this small
// process rather than from the benchmark's interpreter, because a child's
// peak memory includes what it inherited before exec.
//
// Usage: quorvel_measure COMMAND [ARGUMENT...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Samples RssAnon and RssFile from /proc/PID/status into the peaks.
void sample(pid_t child, long& anon, long& file)
{
    const std::string path = "/proc/" + std::to_string(child) + "/status";
    std::FILE* status = std::fopen(path.c_str(), "r");
    if (status == nullptr)
        return;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        long kib = 0;
        if (std::sscanf(line, "RssAnon: %ld", &kib) == 1) {
            anon = std::max(anon, kib);
        } else if (std::sscanf(line, "RssFile: %ld", &kib) == 1) {
            file = std::max(file, kib);
        }
    }
    std::fclose(status);
}

// read_bytes of /proc/PID/io: what the process and its threads caused to be
// read from the device, the page cache's hits not counted.
long long device_bytes_read(pid_t child)
{
    const std::string path = "/proc/" + std::to_string(child) + "/io";
    std::FILE* io = std::fopen(path.c_str(), "r");
    if (io == nullptr)
        return -1;
    long long bytes = -1;
    char line[256];
    while (std::fgets(line, sizeof line, io) != nullptr) {
        if (std::sscanf(line, "read_bytes: %lld", &bytes) == 1)
            break;
    }
    std::fclose(io);
    return bytes;
}

}  // namespace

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
    long anon = 0;
    long file = 0;
    while (true) {
        // WNOWAIT leaves the exited child unreaped, its /proc entry still there.
        siginfo_t exited{};
        if (::waitid(P_PID, static_cast<id_t>(child), &exited, WEXITED | WNOHANG | WNOWAIT) != 0)
            return 2;
        if (exited.si_pid == child)
            break;
        sample(child, anon, file);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    const long long read_bytes = device_bytes_read(child);
    int status = 0;
    struct rusage usage {};
    if (::wait4(child, &status, 0, &usage) != child)
        return 2;
    // On standard error, so that it stays apart from what the command prints.
    const auto cpu_seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    std::fprintf(stderr, "%.6f %ld %d %ld %ld %lld %.6f\n", seconds.count(), usage.ru_maxrss,
                 WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), anon, file,
                 read_bytes, cpu_seconds(usage.ru_utime) + cpu_seconds(usage.ru_stime));
    return 0;
}
