// The image operand that both programs take: "-" stands for standard input,
// which may be a pipe, a FIFO or a file (see hash_blocks for how each is
// read). A file of that name is "./-".
#pragma once

#include "platform/files.h"

namespace cli {

bool is_standard_input(const char* image);

// The image's name in the lines the programs print: "standard input" for
// "-", else the name as given.
const char* image_name(const char* image);

// Opens the image for reading: standard input for "-", else the file of
// that name. On failure the system's error says why.
platform::open_status open_image(const char* image, platform::system_file& file);

}  // namespace cli
