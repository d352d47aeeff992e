/*
 * Maps the image operand to a printable name and to an open file, with one test for "-" deciding
 * both. The same test serves the end of a run, when image_drain's destructor empties what the run
 * left unread. Both ways there end in drain, which gives up silently on failure.
 */
#include "cli/image_operand.h"
#include "cli/report.h"
#include "cli/shown_name.h"
#include "platform/files.h"
#include "platform/interrupts.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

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

std::string shown_image_name(const char* image)
{
    return shown_name(image_name(image));
}

namespace {

// Reads a pipe, a FIFO or a socket to its end, and drops what it brings.
void drain(const platform::system_file& file)
{
    platform::file_kind kind = platform::file_kind::other;
    std::int64_t size = 0;
    if (!platform::describe_file(file, kind, size) || kind != platform::file_kind::other)
        return;
    constexpr std::size_t piece = std::size_t{1} << 16;
    // Runs inside a destructor, where a thrown bad_alloc would end the program; a null buffer just
    // skips the draining.
    const std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[piece]);
    if (!buffer)
        return;
    // What the run said is shown before a wait that may be long.
    show_standard_output();
    while (!platform::interrupt_requested()) {
        const std::int64_t got = platform::read_stream(file, buffer.get(), piece, 100);
        // Any other negative result goes round again, so the interrupt is checked between reads.
        if (got == 0 || got == -1)
            return;
    }
}

}  // namespace

void drain_standard_input()
{
    platform::system_file input;
    if (platform::open_standard_input(input))
        drain(input);
}

image_drain::~image_drain()
{
    // The run's own handle comes first; a named image that was never opened needs nothing.
    if (opened != nullptr) {
        drain(*opened);
    } else if (is_standard_input(image)) {
        drain_standard_input();
    }
}

}  // namespace cli
