// The opening of an image that both kinds of check share: its kind and size
// from one look, and the digests that --digests and the DATs need of it.
#include "check_dat.h"
#include "check_opening.h"
#include "cli/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

struct scratch_folder {
    std::filesystem::path root = std::filesystem::temp_directory_path() /
                                 ("quorvel-opening-" + std::to_string(std::random_device{}()));

    scratch_folder() { std::filesystem::create_directories(root); }
    ~scratch_folder() { std::filesystem::remove_all(root); }
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;

    std::string file(const char* name, const std::string& bytes) const
    {
        const std::filesystem::path path = root / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
};

// An entry of 31 bytes that gives its CRC-32 alone, and one of 40 bytes that
// gives its SHA-1 alone.
const char* const discs_dat =
    "<?xml version=\"1.0\"?>\n"
    "<datafile><header><name>Sizes</name></header>\n"
    "<game name=\"Short\"><rom name=\"short.iso\" size=\"31\" crc=\"51aea93e\"/></game>\n"
    "<game name=\"Long\"><rom name=\"long.iso\" size=\"40\" "
    "sha1=\"aa198c9fe6ae64df243069c4c97a61de7efa1bdf\"/></game>\n"
    "</datafile>\n";

TEST(open_checked_image, asks_for_the_digests_that_the_dats_entries_of_its_size_give)
{
    const scratch_folder folder;
    const std::string dat = folder.file("discs.dat", discs_dat);
    std::vector<dat::datafile> dats;
    ASSERT_TRUE(checker::read_dats({dat.c_str()}, dats));
    const struct {
        std::size_t size;
        unsigned asked;  // by --digests
        unsigned needs;
    } cases[] = {
        {31, 0, engine::image_crc32},
        {40, 0, engine::image_sha1},
        {40, engine::image_md5, engine::image_md5 | engine::image_sha1},
        {35, 0, 0},
        {35, engine::image_sha256, engine::image_sha256},
    };
    for (const auto& c : cases) {
        const std::string name = folder.file("iso.dat", std::string(c.size, 'x'));
        checker::checked_image image(name.c_str());
        ASSERT_TRUE(checker::open_checked_image(image, c.asked, dats)) << c.size;
        EXPECT_EQ(image.open_error, 0);
        EXPECT_EQ(image.look.kind, platform::file_kind::regular);
        EXPECT_EQ(image.look.size, static_cast<std::int64_t>(c.size));
        EXPECT_FALSE(checker::is_folder(image));
        EXPECT_EQ(image.digests, c.needs) << c.size << " bytes, asked " << c.asked;
        EXPECT_EQ(image.drain.opened, &image.file);
    }
    // Without DATs, what --digests asks for alone.
    const std::string name = folder.file("iso.dat", std::string(31, 'x'));
    checker::checked_image image(name.c_str());
    ASSERT_TRUE(checker::open_checked_image(image, engine::image_md5, {}));
    EXPECT_EQ(image.digests, engine::image_md5);
}

TEST(open_checked_image, keeps_the_system_s_error_of_an_image_it_can_t_open_for_its_answer)
{
    const scratch_folder folder;
    const std::string name = (folder.root / "gone\x01.iso").string();
    checker::checked_image image(name.c_str());
    EXPECT_FALSE(checker::open_checked_image(image, engine::image_sha1, {}));
    EXPECT_NE(image.open_error, 0);
    EXPECT_EQ(image.drain.opened, nullptr);
    EXPECT_EQ(image.digests, 0U);
    // Told as every line names an image: its control character escaped.
    checker::report_unopened(image);
    const std::string& told = cli::last_problem();
    EXPECT_EQ(told.rfind("could not open ", 0), 0U) << told;
    EXPECT_NE(told.find("gone\\x01.iso: "), std::string::npos) << told;
}

}  // namespace
