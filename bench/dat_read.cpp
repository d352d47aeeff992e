// The DAT reader's goal: a DAT of 100,000 entries read in under a second
// and 100 MiB. Writes such a DAT (each game a cue sheet and a track, every
// digest given, entity-bearing names, as the groups' DATs look), plain,
// then reads it and reports the time; peak memory comes from running it
// under quorvel_measure.
//
// Usage: quorvel_dat_read FILE [ENTRIES]   (FILE is written, then read)
#include "dat/dat.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "Usage: %s FILE [ENTRIES]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const unsigned long entries = argc == 3 ? std::strtoul(argv[2], nullptr, 10) : 100000;
    {
        std::ofstream out(path, std::ios::binary);
        out << "<?xml version=\"1.0\"?>\n"
               "<!DOCTYPE datafile PUBLIC \"-//Bench//DTD Disc Datafile//EN\" "
               "\"http://datafiles.invalid/datafile.dtd\">\n"
               "<datafile>\n\t<header>\n\t\t<name>Bench Discs</name>\n\t</header>\n";
        char line[512];
        for (unsigned long k = 0; k < entries; ++k) {
            if (k % 2 == 0) {
                out << "\t<game name=\"Disc " << k / 2 << " &amp; Friends (Europe)\">\n"
                    << "\t\t<description>Disc " << k / 2
                    << " &amp; Friends (Europe)</description>\n";
            }
            const unsigned long v = k * 2654435761UL;
            std::snprintf(line, sizeof line,
                          "\t\t<rom name=\"Disc %lu &amp; Friends (Europe)%s\" size=\"%lu\" "
                          "crc=\"%08lx\" md5=\"%016lx%016lx\" sha1=\"%016lx%016lx%08lx\" "
                          "sha256=\"%016lx%016lx%016lx%016lx\"%s/>\n",
                          k / 2, k % 2 == 0 ? ".cue" : " (Track 1).bin", 1000 + v % 700000000,
                          v & 0xFFFFFFFFUL, v, ~v, v ^ 0x55, v, v & 0xFFFFFFFFUL, v, ~v, v, ~v,
                          k % 7 == 0 ? " status=\"verified\"" : "");
            out << line;
            if (k % 2 == 1 || k + 1 == entries)
                out << "\t</game>\n";
        }
        out << "</datafile>\n";
    }
    const auto start = std::chrono::steady_clock::now();
    const dat::read_result read = dat::read_dat_file(path);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!read.dat) {
        std::fprintf(stderr, "%s\n", dat::describe_failure(read.failure).c_str());
        return 1;
    }
    std::printf("%s: %zu entries in %zu games read in %.3f s\n", path.c_str(),
                read.dat->roms.size(), read.dat->games.size(), seconds);
    return read.dat->roms.size() == entries ? 0 : 1;
}
