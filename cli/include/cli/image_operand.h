// The image operand that both programs take: "-" stands for standard input,
// which may be a pipe, a FIFO or a file (see hash_blocks for how each is
// read). A file of that name is "./-".
#pragma once

#include "platform/files.h"

#include <string>

namespace cli {

bool is_standard_input(const char* image);

// The image's name in the lines the programs print: "standard input" for
// "-", else the name as given.
const char* image_name(const char* image);

// The image given as image, as every line names it: image_name, escaped by
// shown_name. JSON and the digest lines name it as given, in forms of their
// own.
std::string shown_image_name(const char* image);

// Opens the image for reading: standard input for "-", else the file of
// that name. On failure the system's error says why.
platform::open_status open_image(const char* image, platform::system_file& file);

// Reads standard input to its end where it is a pipe, a FIFO or a socket,
// and drops what it brings, unless an interrupt comes: see image_drain.
void drain_standard_input();

// At the end of a run, reads what is left of an image that a pipe, a FIFO
// or a socket brings, and drops it, so that whatever writes it (dd, tee)
// can finish rather than die of a pipe closed early: after a run that
// failed, or that had no block to read. Standard input is drained even
// where the run failed before it opened it. A terminal or a device, whose
// input may never end, is not read, nor is anything once the run has been
// interrupted.
struct image_drain {
    const char* image;                              // as given
    const platform::system_file* opened = nullptr;  // once the run has opened it

    ~image_drain();
};

}  // namespace cli
