// The stream's read path through the read-path interface, here over a file
// read in order: blocks in ascending order, overlapping and repeated, with
// a gap of megabytes, read to the image's end, which gives its length.
#include "ordered_reads_fixture.h"

#include <gtest/gtest.h>

namespace engine {

namespace {

using namespace ordered_reads_test;

TEST(read_stream, blocks_in_ascending_order_with_overlaps_and_repeats)
{
    expect_ascending_blocks_read(stream_path);
}

}  // namespace

}  // namespace engine
