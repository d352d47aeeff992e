// The name of a file that a program is to write, looked at before anything
// is printed or opened: one where the write would replace something other
// than a plain file, or one of the program's own inputs, is refused.
#pragma once

#include <span>
#include <string>

namespace cli {

// A file the program reads, which its output must never replace.
struct input_file {
    const char* name;  // as given; null where there is none
    const char* what;  // "the image"
};

// The image as an input that an output must not replace: none for standard
// input ("-"), which has no name to be written over.
input_file image_input(const char* image);

// Follows output's symbolic links to the file that writing it replaces, in
// target, and refuses on standard error an empty name, a folder, a device,
// a FIFO, a socket and any of inputs: "refusing to write WHAT to OUTPUT: it
// is a FIFO" (what: "the hash table"). Where output can't be looked at,
// target is output itself, and creating it will say why. Gives false when
// refused.
bool check_output_operand(const char* output, const char* what, std::span<const input_file> inputs,
                          std::string& target);

}  // namespace cli
