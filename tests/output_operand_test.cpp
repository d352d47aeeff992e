// What an output operand's content says of it (a mapfile of ours, text,
// other data, and its size), and the lines of a replacement that failed.
#include "cli/output_operand.h"
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

struct content_case {
    std::string what;
    std::string bytes;
    cli::content_kind kind;
};

std::string comment_of(std::size_t length)
{
    return "#" + std::string(length - 2, 'x') + "\n";
}

const std::string status_and_block =
    "0x00000000     +               1\n0x00000000  0x00001000  +\n";

}  // namespace

// Whether the mapfile's lines lie before or past the first 64 KiB, a file
// whose comments run past them is a mapfile; what is none is text or data
// by its first 64 KiB alone.
TEST(look_at_content, tells_a_mapfile_text_and_data)
{
    const std::size_t chunk = std::size_t{64} << 10;
    std::vector<content_case> cases = {
        {"nothing", "", cli::content_kind::empty},
        {"a short mapfile", "# a\n" + status_and_block, cli::content_kind::mapfile},
        {"a line of text", "keep me\n", cli::content_kind::text},
    };
    for (const std::size_t length : {chunk - 1, 3 * chunk + 17}) {
        const std::string name = std::to_string(length);
        cases.push_back({"a mapfile with a comment of " + name,
                         comment_of(length) + status_and_block, cli::content_kind::mapfile});
        cases.push_back({"comments alone of " + name, comment_of(length) + "# more\n",
                         cli::content_kind::text});
        std::string nul = comment_of(length) + status_and_block;
        nul[length - 10] = '\0';
        // No mapfile: data, or text where the NUL lies past the first 64 KiB.
        cases.push_back({"a NUL in a comment of " + name, nul,
                         length - 10 < chunk ? cli::content_kind::data : cli::content_kind::text});
    }
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("quorvel-content-test-" + std::to_string(std::random_device{}()));
    for (const content_case& each : cases) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(each.bytes.data(), static_cast<std::streamsize>(each.bytes.size()));
        }
        cli::file_content content;
        ASSERT_TRUE(cli::look_at_content(path.string().c_str(), content)) << each.what;
        EXPECT_EQ(content.kind, each.kind) << each.what;
        EXPECT_EQ(content.size, each.bytes.size()) << each.what;
    }
    std::filesystem::remove(path);
}

namespace {

struct wording_case {
    engine::replacement_step step;
    const char* quorvel;  // each step named, after "ERROR: "
    const char* check;    // quorvel-check's, after "quorvel-check: "
};

}  // namespace

// The lines of a replacement that failed, as each program's man page lists
// them; REASON stands for the system's.
TEST(describe_replacement_failure, words_each_step_as_each_program_does)
{
    using step = engine::replacement_step;
    const wording_case cases[] = {
        {step::open_target, "Could not open o\\n.dat for writing: REASON",
         "could not write o\\n.dat: REASON"},
        {step::create_temporary, "Could not create a temporary file beside o\\n.dat: REASON",
         "could not write o\\n.dat: REASON"},
        {step::set_permissions,
         "Could not set the permissions of the temporary file for o\\n.dat: REASON",
         "could not write o\\n.dat: REASON"},
        {step::write, "Could not write o\\n.dat: REASON", "could not write o\\n.dat: REASON"},
        {step::sync, "Could not save o\\n.dat to disk: REASON", "could not write o\\n.dat: REASON"},
        {step::close, "Could not close o\\n.dat: REASON", "could not write o\\n.dat: REASON"},
        {step::rename, "Could not replace o\\n.dat: REASON", "could not write o\\n.dat: REASON"},
        // Each program's own line for these.
        {step::none, "", ""},
        {step::interrupted, "", ""},
    };
    const int error = 5;
    const std::string reason = platform::system_error_text(error);
    const auto with_reason = [&reason](std::string line) {
        const std::size_t at = line.find("REASON");
        return at == std::string::npos ? line : line.replace(at, 6, reason);
    };
    const cli::replaced_output quorvel{"o\n.dat", "the hash table", "run", true};
    const cli::replaced_output check{"o\n.dat", "the mapfile", "check"};
    for (const wording_case& each : cases) {
        engine::replacement_failure failure;
        failure.step = each.step;
        failure.error = error;
        EXPECT_EQ(cli::describe_replacement_failure(failure, quorvel), with_reason(each.quorvel))
            << each.quorvel;
        EXPECT_EQ(cli::describe_replacement_failure(failure, check), with_reason(each.check))
            << each.check;
    }
}

TEST(describe_replacement_failure, tells_how_the_target_changed_and_where_the_file_is)
{
    engine::replacement_failure failure;
    failure.step = engine::replacement_step::target_changed;
    failure.found = platform::output_kind::fifo;
    failure.kept_as = "map.Ab\tcdE";
    EXPECT_EQ(cli::describe_replacement_failure(failure, {"map", "the mapfile", "check"}),
              "map became a FIFO during the check and was not replaced; the mapfile is left in "
              "map.Ab\\tcdE");
    failure.found = platform::output_kind::regular;
    failure.found_content = "came to hold text of 12 bytes";
    EXPECT_EQ(
        cli::describe_replacement_failure(failure, {"final.dat", "the hash table", "run", true}),
        "final.dat came to hold text of 12 bytes during the run and was not replaced; the hash "
        "table is left in map.Ab\\tcdE");
}
