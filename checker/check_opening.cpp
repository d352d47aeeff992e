/*
 * Opens an image and settles which digests it needs; a failed open leaves its error in the image,
 * for report_unopened to tell later.
 */
#include "check_opening.h"

#include "check_dat.h"
#include "cli/report.h"
#include "engine/sha1.h"
#include "platform/errors.h"

namespace checker {

bool open_checked_image(checked_image& image, unsigned asked,
                        const std::vector<dat::datafile>& dats)
{
    if (cli::open_image(image.name, image.file) != platform::open_status::opened) {
        // Saved at once, before another system call can overwrite it.
        image.open_error = platform::last_system_error();
        return false;
    }
    image.open_error = 0;
    // Keeps the address of image.file, so the image must not move while drain uses it.
    image.drain.opened = &image.file;
    image.look = engine::look_at_image(image.file);
    // Needs the size found by the look above.
    image.digests = asked | (dats.empty() ? 0 : digests_for_dats(dats, image.look.size));
    return true;
}

void report_unopened(const checked_image& image)
{
    cli::report_problem("could not open %s: %s", cli::shown_image_name(image.name).c_str(),
                        platform::system_error_text(image.open_error).c_str());
}

bool start_sha1()
{
    if (engine::prepare_sha1())
        return true;
    cli::report_problem("could not start the SHA-1 library");
    return false;
}

}  // namespace checker
