// The image's size, by the one rule that both programs (their lines, the
// JSON, the mapfile, the DATs' verdict) and the engine's progress total
// follow: a stream's length once its end has been read; a device's own size;
// a regular file's size; else unknown.
#pragma once

#include "platform/files.h"

#include <cstdint>

namespace engine {

// What an image is, as one look at it tells: its kind (other where it can't
// be told) and its size by the rule, -1 where it can't be told before it is
// read (a pipe, a FIFO, a character device).
struct image_look {
    platform::file_kind kind = platform::file_kind::other;
    std::int64_t size = -1;
};

image_look look_at_image(const platform::system_file& image);

// The image's size as it is now: stream_length where the run read a stream
// to its end (-1 before), else look_at_image's.
std::int64_t image_size_now(const platform::system_file& image, std::int64_t stream_length);

}  // namespace engine
