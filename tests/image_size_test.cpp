// The image's size by the one rule: a stream's length once read, a device's
// own size, a regular file's, else unknown; and the kind from the same look.
#include "engine/image_size.h"
#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

struct scratch_folder {
    std::filesystem::path root = std::filesystem::temp_directory_path() /
                                 ("quorvel-image-size-" + std::to_string(std::random_device{}()));

    scratch_folder() { std::filesystem::create_directories(root); }
    ~scratch_folder() { std::filesystem::remove_all(root); }
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;

    std::string file(const char* name, std::size_t bytes) const
    {
        const std::filesystem::path path = root / name;
        std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
        return path.string();
    }
};

TEST(look_at_image, tells_a_regular_file_s_kind_and_its_size_as_it_is_now)
{
    const scratch_folder folder;
    const std::string name = folder.file("iso.dat", 5000);
    platform::system_file image;
    ASSERT_EQ(platform::open_for_reading(name.c_str(), image), platform::open_status::opened);
    const engine::image_look look = engine::look_at_image(image);
    EXPECT_EQ(look.kind, platform::file_kind::regular);
    EXPECT_EQ(look.size, 5000);
    // A file that grows after the look: its size now, not as it was opened.
    std::ofstream(name, std::ios::binary | std::ios::app) << std::string(1000, 'y');
    EXPECT_EQ(engine::image_size_now(image, -1), 6000);
    // A stream read to its end tells its own length, whatever the file says.
    EXPECT_EQ(engine::image_size_now(image, 123), 123);
    EXPECT_EQ(engine::image_size_now(image, 0), 0);

    const std::string empty = folder.file("empty.iso", 0);
    platform::system_file nothing;
    ASSERT_EQ(platform::open_for_reading(empty.c_str(), nothing), platform::open_status::opened);
    EXPECT_EQ(engine::look_at_image(nothing).size, 0);
}

TEST(look_at_image, gives_no_size_for_a_folder)
{
    const scratch_folder folder;
    platform::system_file image;
    if (platform::open_for_reading(folder.root.string().c_str(), image) !=
        platform::open_status::opened)
        GTEST_SKIP() << "this system opens no folder for reading";
    const engine::image_look look = engine::look_at_image(image);
    EXPECT_EQ(look.kind, platform::file_kind::folder);
    EXPECT_EQ(look.size, -1);
    EXPECT_EQ(engine::image_size_now(image, -1), -1);
}

}  // namespace
