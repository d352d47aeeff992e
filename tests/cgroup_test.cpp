/*
 * Checks how the texts of a cgroup's files become a CPU count and a memory headroom. Tables of raw
 * file text go through the parsers one at a time, then through memory_headroom, which joins a
 * limit, a use and the reclaimable bytes. The last test writes the same kinds of text into a
 * temporary folder and lets least_memory_headroom walk it from a cgroup up to the root. In the CPU
 * and limit tables 0 stands for no limit, while a headroom without limit is unlimited_memory.
 */
#include "cgroup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace platform {

namespace {

TEST(cpus_of_quota, rounds_the_quota_up_to_whole_cpus)
{
    struct quota_case {
        const char* cpu_max;
        unsigned cpus;  // 0: no limit
    };
    // The quota is divided by the period and rounded up: 150000 over 100000 is 1.5 and gives 2.
    // The smallest quota still gives 1, since 0 would read as no limit. A period of 0 must not be
    // divided by.
    const quota_case cases[] = {
        {"max 100000\n", 0},
        {"200000 100000\n", 2},
        {"150000 100000\n", 2},
        {"50000 100000", 1},
        {"100001 100000\n", 2},
        {"1 1000000\n", 1},
        {"", 0},
        {"garbage\n", 0},
        {"100000 0\n", 0},
        {"100000 x\n", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cpus_of_quota(c.cpu_max), c.cpus) << '"' << c.cpu_max << '"';
}

TEST(bytes_of_memory_limit, reads_v2_and_v1_limits)
{
    struct limit_case {
        const char* text;
        std::uint64_t bytes;  // 0: no limit
    };
    // The whole text must be a number, with or without a line end: "12 MiB" isn't read as 12, nor
    // -1 as a huge unsigned value.
    const limit_case cases[] = {
        {"max\n", 0},
        {"268435456\n", 268435456},
        {"268435456", 268435456},
        {"9223372036854771712\n", 0},  // v1's "no limit"
        {"", 0},
        {"12 MiB\n", 0},
        {"-1\n", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bytes_of_memory_limit(c.text), c.bytes) << '"' << c.text << '"';
}

}  // namespace

namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// The start of a cgroup v1 memory.stat, in the kernel's order: its own
// counts first, then those of its subtree.
constexpr const char* v1_stat = "cache 905216\n"
                                "rss 1716224\n"
                                "inactive_anon 1568768\n"
                                "active_anon 8192\n"
                                "inactive_file 299008\n"
                                "active_file 598016\n"
                                "hierarchical_memory_limit 9223372036854771712\n"
                                "total_inactive_file 8388608\n"
                                "total_active_file 598016\n"
                                "total_unevictable 0";

TEST(memory_stat_value, finds_the_line_of_its_key)
{
    struct stat_case {
        const char* stat;
        const char* key;
        std::uint64_t value;
    };
    // A key with no number after it gives 0, like a key that isn't found.
    const stat_case cases[] = {
        {v1_stat, "inactive_file", 299008},  // not active_file, nor total_inactive_file
        {v1_stat, "total_inactive_file", 8388608},
        {v1_stat, "total_unevictable", 0},  // the last line, with no line end
        {v1_stat, "active", 0},             // a key is a whole word
        {v1_stat, "swap", 0},
        {"anon 4096\ninactive_file 12288\nactive_file 0\n", "inactive_file", 12288},
        {"inactive_file x\n", "inactive_file", 0},
        {"inactive_file\n", "inactive_file", 0},
        {"", "inactive_file", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(memory_stat_value(c.stat, c.key), c.value) << c.key << " in \"" << c.stat << '"';
}

TEST(memory_headroom, is_the_limit_less_what_the_cgroup_holds)
{
    struct headroom_case {
        const char* what;
        const char* limit;
        const char* usage;
        std::uint64_t reclaimable;
        std::uint64_t headroom;
    };
    // Headroom is the limit less what is in use and can't be reclaimed: 256 MiB less (240 - 200)
    // leaves 216. Both subtractions stop at 0, as a wrap of the unsigned type would give a huge
    // headroom. A use that can't be read leaves no headroom at all.
    const headroom_case cases[] = {
        {"v2, no limit", "max\n", "1048576\n", 0, unlimited_memory},
        {"v1, no limit", "9223372036854771712\n", "1048576\n", 0, unlimited_memory},
        // 2.5 GiB, of which another process holds 1.85 GiB: 0.65 GiB left,
        // under which a 1 GiB image can't be mapped.
        {"most of the limit held", "2684354560\n", "1986422374\n", 0, 697932186},
        {"inactive page cache is free", "268435456\n", "251658240\n", 200 * mib, 216 * mib},
        {"page cache counted above the use", "268435456\n", "1048576\n", 2 * mib, 256 * mib},
        {"a use just over the limit", "268435456\n", "268566528\n", 0, 0},
        {"the whole limit in use", "268435456\n", "268435456\n", 0, 0},
        {"a use that can't be read", "268435456\n", "", 0, 0},
        {"a use that is no number", "268435456\n", "many\n", 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(memory_headroom(c.limit, c.usage, c.reclaimable), c.headroom) << c.what;
}

// A cgroup hierarchy in a temporary folder: each level's files as given.
struct fake_hierarchy {
    std::filesystem::path root;

    // The random number keeps runs side by side out of each other's folder.
    fake_hierarchy()
        : root(std::filesystem::temp_directory_path() /
               ("quorvel-cgroup-" + std::to_string(std::random_device{}())))
    {
        std::filesystem::create_directories(root);
    }
    ~fake_hierarchy() { std::filesystem::remove_all(root); }

    void write(const std::string& cgroup, const char* name, const std::string& text) const
    {
        // relative_path drops the leading slash: joining root with an absolute path would throw
        // root away and write to the real /a.
        const std::filesystem::path folder = root / std::filesystem::path(cgroup).relative_path();
        std::filesystem::create_directories(folder);
        // The stream is a temporary, so the file is closed and complete when write returns.
        std::ofstream(folder / name) << text;
    }
    void level(const std::string& cgroup, const memory_files& files, const std::string& limit,
               std::uint64_t usage, const std::string& stat) const
    {
        write(cgroup, files.limit, limit);
        write(cgroup, files.usage, std::to_string(usage) + "\n");
        write(cgroup, "memory.stat", stat);
    }
};

TEST(least_memory_headroom, takes_the_tightest_level_up_to_the_root)
{
    fake_hierarchy v1;
    // The root sets no limit; /a is tight with others' use, /a/b/c has a
    // small limit and a large inactive page cache. /a/b sets no limit.
    v1.level("/", v1_memory_files, "9223372036854771712\n", 900 * mib, "");
    // Only total_inactive_file holds the 20 MiB here, so the figure expected for /a shows that v1
    // counts the page cache of the whole subtree.
    v1.level("/a", v1_memory_files, std::to_string(1024 * mib) + "\n", 900 * mib,
             "inactive_file 0\ntotal_inactive_file " + std::to_string(20 * mib) + "\n");
    v1.level("/a/b", v1_memory_files, "9223372036854771712\n", 300 * mib, "");
    v1.level("/a/b/c", v1_memory_files, std::to_string(256 * mib) + "\n", 250 * mib,
             "inactive_file " + std::to_string(100 * mib) + "\ntotal_inactive_file " +
                 std::to_string(100 * mib) + "\n");
    // /a/b/c leaves 256 - (250 - 100) = 106 MiB and /a leaves 1024 - (900 - 20) = 144, so the
    // cgroup's own level is the tightest.
    EXPECT_EQ(least_memory_headroom(v1.root.string(), "/a/b/c", v1_memory_files), 106 * mib);
    // /a/b has no limit of its own and gets the 144 MiB of its parent.
    EXPECT_EQ(least_memory_headroom(v1.root.string(), "/a/b", v1_memory_files), 144 * mib);
    EXPECT_EQ(least_memory_headroom(v1.root.string(), "/", v1_memory_files), unlimited_memory);
    // A level whose files can't be read sets no limit.
    EXPECT_EQ(least_memory_headroom(v1.root.string(), "/d/e", v1_memory_files), unlimited_memory);

    fake_hierarchy v2;
    v2.level("/", v2_memory_files, "", 0, "");  // v2's root has no memory files
    v2.level("/user.slice", v2_memory_files, "max\n", 4096 * mib, "inactive_file 0\n");
    v2.level("/user.slice/job", v2_memory_files, std::to_string(512 * mib) + "\n", 500 * mib,
             "anon 0\ninactive_file " + std::to_string(64 * mib) + "\nactive_file 0\n");
    // 512 - (500 - 64) = 76 MiB: under v2 the reclaimable bytes come from the key inactive_file.
    EXPECT_EQ(least_memory_headroom(v2.root.string(), "/user.slice/job", v2_memory_files),
              76 * mib);
}

}  // namespace

}  // namespace platform
