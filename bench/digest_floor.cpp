// The floor of the whole image's digests: each digest on a thread of its
// own, all at once, through the engine's running hashes (the libraries the
// tool uses: libcrypto and zlib, whatever the SHA-1 backend), each thread
// reading the file itself in 4 MiB positioned reads.
// Only the run is timed, from the threads' start to the last one's end: on a
// warm file, what digesting costs with no hand-over between threads. The
// slowest digest sets it.
//
// Usage: quorvel_digest_floor IMAGE [LIST]   (LIST as --digests takes it;
// crc32,md5,sha1 by default)
// Prints the seconds of the run; on standard error, each digest (to check
// against another program's) with the seconds of its own thread and of
// those spent hashing alone, its reads left out.
#include "engine/heap_buffer.h"
#include "engine/image_digests.h"
#include "running_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t chunk_size = std::size_t{4} << 20;

struct digest_run {
    unsigned bit = 0;
    std::array<std::uint8_t, engine::longest_image_digest> value{};
    double seconds = 0;
    double hashing = 0;
    bool failed = false;
};

// One digest of the whole file, from a descriptor of the thread's own.
void digest_file(const char* path, std::chrono::steady_clock::time_point start, digest_run& run)
{
    run.failed = true;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    const engine::byte_buffer chunk = engine::allocate_bytes(chunk_size);
    engine::running_hash hash;
    if (fd < 0 || !chunk || !engine::start_running_hash(hash, run.bit)) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    off_t offset = 0;
    bool read_whole = false;
    while (true) {
        const ssize_t got = ::pread(fd, chunk.get(), chunk_size, offset);
        if (got <= 0) {
            read_whole = got == 0;
            break;
        }
        const auto before = std::chrono::steady_clock::now();
        if (!engine::add_to_running_hash(hash, chunk.get(), static_cast<std::size_t>(got)))
            break;
        run.hashing +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
        offset += got;
    }
    ::close(fd);
    if (!read_whole) {
        engine::abandon_running_hash(hash);
        return;
    }
    run.failed = !engine::finish_running_hash(hash, run.value.data());
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The bits of a comma-separated LIST of names; 0 where a name is unknown.
unsigned parse_list(const std::string& list)
{
    unsigned bits = 0;
    std::size_t from = 0;
    while (from <= list.size()) {
        const std::size_t comma = std::min(list.find(',', from), list.size());
        const std::string name = list.substr(from, comma - from);
        unsigned bit = 0;
        for (const engine::image_digest_kind& kind : engine::image_digest_kinds) {
            if (name == kind.name)
                bit = kind.bit;
        }
        if (bit == 0)
            return 0;
        bits |= bit;
        from = comma + 1;
    }
    return bits;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s IMAGE [LIST]\n", argv[0]);
        return 2;
    }
    const unsigned kinds = parse_list(argc == 3 ? argv[2] : "crc32,md5,sha1");
    if (kinds == 0) {
        std::fprintf(stderr, "LIST names digests of crc32, md5, sha1 and sha256\n");
        return 2;
    }
    std::vector<digest_run> runs;
    for (const engine::image_digest_kind& kind : engine::image_digest_kinds) {
        if ((kinds & kind.bit) != 0)
            runs.push_back(digest_run{kind.bit});
    }

    const char* path = argv[1];
    const auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> threads;
        threads.reserve(runs.size());
        for (digest_run& run : runs)
            threads.emplace_back([&run, path, start] { digest_file(path, start, run); });
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;

    bool failed = false;
    for (const digest_run& run : runs) {
        const engine::image_digest_kind& kind =
            engine::image_digest_kinds[engine::image_digest_index(run.bit)];
        if (run.failed) {
            std::fprintf(stderr, "%s: failed\n", kind.name);
            failed = true;
            continue;
        }
        std::string hex;
        for (std::size_t at = 0; at < kind.size; ++at) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", run.value[at]);
            hex += pair;
        }
        std::fprintf(stderr, "%s %s %.6f %.6f\n", kind.name, hex.c_str(), run.seconds, run.hashing);
    }
    if (failed)
        return 1;
    std::printf("%.6f\n", seconds.count());
    return 0;
}
