// The commit of a file's replacement: what it looks at again before the
// rename, what it keeps, and what it leaves behind.
#include "engine/file_replacement.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

// A file that won't open is recorded as a test failure and read as an empty string. EXPECT is used
// since ASSERT can't return from a function that gives a value.
std::string read_all(const fs::path& path)
{
    // Opened at its end, so that tellg gives the file's size; the seek back to 0 must come before
    // the read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    EXPECT_TRUE(in) << path;
    std::string bytes(in ? static_cast<std::size_t>(in.tellg()) : 0, '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void write_all(const fs::path& path, const std::string& bytes)
{
    // The stream closes as the function returns, so a read straight after sees all the bytes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A folder of its own for one test, removed with all it holds. Declared first in a test, it is
// destroyed last, after the replacements that work inside it.
struct scratch {
    fs::path folder = fs::temp_directory_path() /
                      ("quorvel-replacement-test-" + std::to_string(std::random_device{}()));
    scratch() { fs::create_directory(folder); }
    ~scratch() { fs::remove_all(folder); }
    // Counts the entries directly in the folder, subfolders included, so a file left beside the
    // target shows up.
    std::size_t files() const
    {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }
};

// A replacement of target with bytes, written and ready for its commit.
void write_replacement_of(const fs::path& target, const std::string& bytes,
                          engine::file_replacement& replacement)
{
    ASSERT_FALSE(
        engine::replacement_failed(engine::start_replacement(target.string(), replacement)));
    ASSERT_FALSE(engine::replacement_failed(engine::write_replacement(
        replacement, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

TEST(commit_replacement, renames_over_the_target_what_the_check_allows)
{
    const scratch scratch;
    const fs::path target = scratch.folder / "out.dat";
    write_all(target, "old");
    std::string looked_at;
    engine::commit_rules rules;
    // An empty answer lets the rename go on. What the check reads is kept by reference, to show
    // which content the target had at that moment.
    rules.check_content = [&looked_at](const std::string& name) {
        looked_at = read_all(name);
        return std::string();
    };
    engine::file_replacement replacement;
    write_replacement_of(target, "new bytes", replacement);
    const engine::replacement_failure failure = engine::commit_replacement(replacement, rules);
    EXPECT_EQ(failure.step, engine::replacement_step::none);
    EXPECT_EQ(looked_at, "old");  // the target, just before the rename
    EXPECT_EQ(read_all(target), "new bytes");
    // Only the target is left: 1 entry, with no working file beside it.
    EXPECT_EQ(scratch.files(), 1u);
    // A target gone since the start is created; no check looks at nothing.
    fs::remove(target);
    // A marker that any call of the check would overwrite.
    looked_at = "not looked at";
    engine::file_replacement again;
    write_replacement_of(target, "again", again);
    EXPECT_EQ(engine::commit_replacement(again, rules).step, engine::replacement_step::none);
    EXPECT_EQ(looked_at, "not looked at");
    EXPECT_EQ(read_all(target), "again");
}

TEST(commit_replacement, keeps_the_new_file_beside_a_target_that_changed)
{
    const scratch scratch;
    const fs::path target = scratch.folder / "out.dat";
    write_all(target, "old");
    bool checked = false;
    engine::commit_rules rules;
    // A text that isn't empty refuses the rename, and comes back as found_content.
    rules.check_content = [&checked](const std::string&) {
        checked = true;
        return std::string("came to hold something");
    };
    engine::file_replacement refused;
    write_replacement_of(target, "new", refused);
    const engine::replacement_failure held = engine::commit_replacement(refused, rules);
    EXPECT_EQ(held.step, engine::replacement_step::target_changed);
    EXPECT_EQ(held.found, platform::output_kind::regular);
    EXPECT_EQ(held.found_content, "came to hold something");
    EXPECT_EQ(read_all(target), "old");
    EXPECT_EQ(read_all(held.kept_as), "new");
    // Cleared away so that the count at the end covers the second replacement only.
    fs::remove(held.kept_as);
    // Something other than a file: the check is not asked, the file kept,
    // after the replacement too.
    fs::remove(target);
    checked = false;
    // Outlives the block, so that the file is read after the replacement's destructor has run.
    std::string kept;
    {
        engine::file_replacement other;
        write_replacement_of(target, "newer", other);
        // The target is absent when the replacement starts and a folder by the time of the commit.
        fs::create_directory(target);
        const engine::replacement_failure folder = engine::commit_replacement(other, rules);
        EXPECT_EQ(folder.step, engine::replacement_step::target_changed);
        EXPECT_EQ(folder.found, platform::output_kind::folder);
        EXPECT_TRUE(folder.found_content.empty());
        kept = folder.kept_as;
    }
    EXPECT_FALSE(checked);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(read_all(kept), "newer");
    // The folder at the target's name and the kept file make 2.
    EXPECT_EQ(scratch.files(), 2u);
}

}  // namespace
