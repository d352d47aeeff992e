#include "cli/image_operand.h"
#include "platform/files.h"

#include <cstring>

namespace cli {

bool is_standard_input(const char* image)
{
    return std::strcmp(image, "-") == 0;
}

const char* image_name(const char* image)
{
    return is_standard_input(image) ? "standard input" : image;
}

platform::open_status open_image(const char* image, platform::system_file& file)
{
    if (!is_standard_input(image))
        return platform::open_for_reading(image, file);
    return platform::open_standard_input(file) ? platform::open_status::opened
                                               : platform::open_status::failed;
}

}  // namespace cli
