// The front-to-back read path through the read-path interface: blocks in
// ascending order, overlapping and repeated, with a gap of megabytes that
// it skips; it tells no length (the file's size is its length).
#include "ordered_reads_fixture.h"

#include <gtest/gtest.h>

namespace engine {

namespace {

using namespace ordered_reads_test;

TEST(read_front_to_back, blocks_in_ascending_order_with_overlaps_and_repeats)
{
    expect_ascending_blocks_read(front_to_back_path);
}

}  // namespace

}  // namespace engine
