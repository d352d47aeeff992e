/*
 * Feeds cpu.max texts, a quota and a period, to cpus_of_quota and expects the quotient rounded up,
 * as 50000 over 100000 gives 1, and 0 for a text that sets no usable limit.
 */
#include "cpu_quota.h"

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

}  // namespace
