#include "engine/image_size.h"

namespace engine {

image_look look_at_image(const platform::system_file& image)
{
    image_look look;
    std::int64_t file_size = 0;
    if (!platform::describe_file(image, look.kind, file_size))
        look.kind = platform::file_kind::other;
    // A device's own size first: Windows tells a disk's handle as a regular
    // file's.
    std::uint64_t device_bytes = 0;
    if (platform::device_size(image, device_bytes)) {
        look.size = static_cast<std::int64_t>(device_bytes);
    } else if (look.kind == platform::file_kind::regular) {
        look.size = file_size;
    }
    return look;
}

std::int64_t image_size_now(const platform::system_file& image, std::int64_t stream_length)
{
    return stream_length >= 0 ? stream_length : look_at_image(image).size;
}

}  // namespace engine
