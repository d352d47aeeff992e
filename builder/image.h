// Reading blocks of "iso.dat", which may be a regular file or a block device.
#pragma once

#include "posix_file.h"
#include "records.h"

#include <cstdint>

// Prints the error line when the image can't be opened.
bool open_image(const char* name, file_descriptor& image);

// Reads the block that entry names into block (which holds max_block_length
// bytes). A block whose bytes are not all in the image is an error, reported
// with the record's index; a block of length 0 reads nothing and never fails.
bool read_block(int image, const char* image_name, std::uint64_t index, const block_entry& entry,
                std::uint8_t* block);
