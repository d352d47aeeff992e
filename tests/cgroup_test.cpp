#include "cgroup.h"

#include <gtest/gtest.h>

namespace {

TEST(cpus_of_quota, rounds_the_quota_up_to_whole_cpus)
{
    struct quota_case {
        const char* cpu_max;
        unsigned cpus;  // 0: no limit
    };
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
