// The benchmark's floor: the tool's own SHA-1 over the blocks a table lists,
// taken straight from a copy of the image in a memory map that is faulted
// in before the clock starts, on the given number of threads. (A copy in
// anonymous memory, rather than a map of the file: the page cache's small
// pages make hashing from a file map slower than the tool's own reads.) Only the hashing is
// timed, so the difference to the tool's run time is the cost of its I/O and
// of handing the work around.
//
// Usage: quorvel_sha1_floor TABLE IMAGE RUNS [THREADS]
// Prints the seconds of each run on a line of its own.
#include "engine/records.h"
#include "engine/sha1.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace {

std::vector<std::uint8_t> read_whole_file(const char* name)
{
    std::ifstream file(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Threads take the entries in runs of this many, as the tool's workers take
// batches, so that the floor pays for no finer hand-over than the tool.
constexpr std::size_t entries_per_claim = 64;

bool hash_entries(const std::vector<engine::block_entry>& entries, const std::uint8_t* image,
                  std::atomic<std::size_t>& next, std::atomic<unsigned>& fold)
{
    unsigned local = 0;  // keeps the digests observable, so no call is optimised away
    while (true) {
        const std::size_t first = next.fetch_add(entries_per_claim);
        if (first >= entries.size())
            break;
        const std::size_t end = std::min(entries.size(), first + entries_per_claim);
        for (std::size_t i = first; i < end; ++i) {
            engine::block_digest entry_hash{};
            if (!engine::compute_sha1(image + engine::block_offset(entries[i]),
                                      engine::block_length(entries[i]), entry_hash))
                return false;
            local ^= entry_hash[0];
        }
    }
    fold ^= local;
    engine::end_sha1_thread();
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s TABLE IMAGE RUNS [THREADS]\n", argv[0]);
        return 2;
    }
    const std::vector<std::uint8_t> table = read_whole_file(argv[1]);
    const int runs = std::atoi(argv[3]);
    const int threads = argc == 5 ? std::atoi(argv[4]) : 1;

    const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || status.st_size == 0) {
        std::fprintf(stderr, "can't open %s\n", argv[2]);
        return 1;
    }
    const auto image_size = static_cast<std::size_t>(status.st_size);
    void* mapped =
        ::mmap(nullptr, image_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        std::fprintf(stderr, "can't map %zu bytes for %s\n", image_size, argv[2]);
        return 1;
    }
    // Large pages where the system has them, so that hashing is not slowed by
    // page walks; reading the file in faults every page before the timing.
    ::madvise(mapped, image_size, MADV_HUGEPAGE);
    auto* image = static_cast<std::uint8_t*>(mapped);
    for (std::size_t done = 0; done < image_size;) {
        const ssize_t got = ::pread(fd, image + done, image_size - done, static_cast<off_t>(done));
        if (got <= 0) {
            std::fprintf(stderr, "can't read %s\n", argv[2]);
            return 1;
        }
        done += static_cast<std::size_t>(got);
    }

    std::vector<engine::block_entry> entries;
    for (std::size_t at = 0; at + engine::table_record_size <= table.size();
         at += engine::table_record_size) {
        const engine::block_entry entry = engine::block_entry_from_record(table.data() + at);
        if (std::uint64_t{engine::block_offset(entry)} + engine::block_length(entry) > image_size) {
            std::fprintf(stderr, "record %zu lies outside the image\n",
                         at / engine::table_record_size);
            return 1;
        }
        entries.push_back(entry);
    }
    if (!engine::prepare_sha1())
        return 1;

    std::atomic<unsigned> fold{0};
    for (int run = 0; run < runs; ++run) {
        std::atomic<std::size_t> next{0};
        std::atomic<bool> failed{false};
        const auto start = std::chrono::steady_clock::now();
        {
            std::vector<std::jthread> pool;
            for (int t = 1; t < threads; ++t) {
                pool.emplace_back([&] {
                    if (!hash_entries(entries, image, next, fold))
                        failed = true;
                });
            }
            if (!hash_entries(entries, image, next, fold))
                failed = true;
        }
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
        if (failed)
            return 1;
        std::printf("%.6f\n", seconds.count());
    }
    std::fprintf(stderr, "fold %u\n", fold.load());
    ::munmap(mapped, image_size);
    ::close(fd);
    return 0;
}
