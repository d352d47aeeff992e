// The benchmark's floor: the tool's own SHA-1 over the blocks a table lists,
// taken straight from an image held in memory. Only the hashing loop is
// timed, so the difference to the tool's run time is the cost of its I/O.
//
// Usage: quorvel_sha1_floor TABLE IMAGE RUNS
// Prints the seconds of each run on a line of its own.
#include "records.h"
#include "sha1.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

std::vector<std::uint8_t> read_whole_file(const char* name)
{
    std::ifstream file(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s TABLE IMAGE RUNS\n", argv[0]);
        return 2;
    }
    const std::vector<std::uint8_t> table = read_whole_file(argv[1]);
    const std::vector<std::uint8_t> image = read_whole_file(argv[2]);
    const int runs = std::atoi(argv[3]);

    std::vector<block_entry> entries;
    for (std::size_t at = 0; at + table_record_size <= table.size(); at += table_record_size) {
        const block_entry entry = block_entry_from_record(table.data() + at);
        if (std::uint64_t{block_offset(entry)} + block_length(entry) > image.size()) {
            std::fprintf(stderr, "record %zu lies outside the image\n", at / table_record_size);
            return 1;
        }
        entries.push_back(entry);
    }

    std::uint8_t fold = 0;  // keeps the digests observable, so no call is optimised away
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (const block_entry& entry : entries) {
            block_digest entry_hash{};
            if (!compute_sha1(image.data() + block_offset(entry), block_length(entry), entry_hash))
                return 1;
            fold ^= entry_hash[0];
        }
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
        std::printf("%.6f\n", seconds.count());
    }
    std::fprintf(stderr, "fold %u\n", fold);
    return 0;
}
