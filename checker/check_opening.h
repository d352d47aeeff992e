// What both kinds of check open alike before they read an image (the check
// with a hash table and --images): the DATs (read_dats, check_dat.h), the
// SHA-1 library, and each image, looked at once for its kind and its size
// and the whole image's digests it needs.
#pragma once

#include "cli/image_operand.h"
#include "dat/dat.h"
#include "engine/image_size.h"
#include "platform/files.h"

#include <vector>

namespace checker {

// An image as a check opens it. What is left of a pipe or a FIFO is drained
// when it goes (cli::image_drain), and standard input even where it could
// not be opened.
struct checked_image {
    explicit checked_image(const char* given) : name(given), drain{given} {}

    const char* name;  // as given ("-")
    platform::system_file file;
    int open_error = -1;      // 0 once opened, else the system's error
    engine::image_look look;  // its kind and size as it was opened
    unsigned digests = 0;     // the whole image's that the check needs of it
    cli::image_drain drain;   // the last member: it drains before the file closes
};

// Opens the image and looks at it: its kind, its size, and the digests that
// --digests asks for (asked) and the DATs need of an image of its size (a
// pipe's is known only at its end: those any entry gives). Gives false
// where it can't be opened, and says nothing: each kind of check tells it
// in its turn (report_unopened).
bool open_checked_image(checked_image& image, unsigned asked,
                        const std::vector<dat::datafile>& dats);

// "could not open IMAGE: REASON".
void report_unopened(const checked_image& image);

inline bool is_folder(const checked_image& image)
{
    return image.look.kind == platform::file_kind::folder;
}

// Readies the SHA-1 library, or tells that it can't be used.
bool start_sha1();

}  // namespace checker
