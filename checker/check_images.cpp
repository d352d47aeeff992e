#include "check_images.h"

#include "check_dat.h"
#include "check_json.h"
#include "cli/debug.h"
#include "cli/digest_lines.h"
#include "cli/image_operand.h"
#include "cli/report.h"
#include "engine/pipeline.h"
#include "engine/sha1.h"
#include "platform/errors.h"
#include "platform/files.h"

#include <string>
#include <vector>

namespace checker {

namespace {

enum class image_end { answered, trouble, interrupted };

struct images_run {
    const check_options* options = nullptr;
    const std::vector<dat::datafile>* dats = nullptr;
    game_findings games;
    bool all_good = true;  // every image so far matched a good entry, or its digests are known
};

void print_answer(const std::string& line)
{
    cli::print_line("%s", line.c_str());
}

// An image's turn that ended in trouble: told on standard error, and in the
// JSON too, so that a batch that collects the objects misses no image.
image_end trouble(const images_run& run, const char* image)
{
    if (run.options->json)
        print_answer(json_trouble(image, cli::last_problem()));
    return image_end::trouble;
}

image_end open_failed(const images_run& run, const char* image)
{
    cli::report_problem("could not open %s: %s", cli::image_name(image),
                        platform::system_error_text(platform::last_system_error()).c_str());
    return trouble(run, image);
}

// The digests' lines, or the JSON object, and the verdict; whether the image
// passes: it matched a good entry (with --digests alone: its digests are
// known).
bool answer(images_run& run, const char* image, std::int64_t size,
            const engine::image_digests& digests)
{
    const check_options& options = *run.options;
    const bool known = engine::digests_known(digests);
    image_verdict verdict;
    if (!run.dats->empty()) {
        const auto judged_size =
            known ? digests.bytes : static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
        verdict = judge_image(*run.dats, judged_size, digests);
        note_matches(run.games, verdict);
    }
    const image_verdict* judged = run.dats->empty() ? nullptr : &verdict;
    if (options.json) {
        print_answer(json_image_summary(image, known ? static_cast<std::int64_t>(digests.bytes) : size,
                                        &digests, judged));
    } else {
        for (const std::string& line : cli::digest_lines(digests, options.digests, image))
            print_answer(line);
        if (judged != nullptr)
            print_answer(verdict_line(verdict, cli::image_name(image)));
    }
    return judged != nullptr ? image_matched(verdict) : known;
}

image_end check_image(images_run& run, const char* image)
{
    const check_options& options = *run.options;
    platform::system_file file;
    cli::image_drain drain{image};
    if (cli::open_image(image, file) != platform::open_status::opened)
        return open_failed(run, image);
    drain.opened = &file;
    platform::file_kind kind = platform::file_kind::other;
    std::int64_t ignored = 0;
    if (platform::describe_file(file, kind, ignored) && kind == platform::file_kind::folder) {
        cli::report_problem("%s is a folder, not an image", image);
        return trouble(run, image);
    }
    const std::int64_t size = cli::image_size_now(file, -1);
    engine::pipeline_settings settings;
    settings.jobs = options.common.jobs;
    // The DATs need only the digests that their entries of the image's size
    // give; a pipe's size is known only at its end.
    settings.image_digests =
        options.digests | (run.dats->empty() ? 0 : digests_for_dats(*run.dats, size));
    if (settings.image_digests == 0) {
        // No entry has its size: the verdict needs nothing read.
        engine::image_digests none;
        run.all_good = answer(run, image, size, none) && run.all_good;
        return image_end::answered;
    }
    const engine::pipeline_result result = engine::digest_image(file, settings);
    cli::report_debug_run(options.common, result);
    switch (result.end) {
    case engine::pipeline_end::interrupted:
        cli::report_problem("interrupted");
        return image_end::interrupted;
    case engine::pipeline_end::out_of_memory:
        cli::report_problem("not enough memory to digest %s", cli::image_name(image));
        return trouble(run, image);
    default:
        break;
    }
    const std::int64_t size_now = cli::image_size_now(file, result.stream_length);
    run.all_good = answer(run, image, size_now, result.digests) && run.all_good;
    return image_end::answered;
}

void answer_games(const images_run& run)
{
    for (const game_finding& game : run.games.games)
        print_answer(run.options->json ? game_json(game) : game_line(game));
}

}  // namespace

check_outcome check_images(const check_options& options)
{
    cli::set_quiet(options.quiet);
    images_run run;
    run.options = &options;
    std::vector<dat::datafile> dats;
    run.dats = &dats;
    // A broken DAT is told with its line before any image is read.
    if (!read_dats(options.dats, dats)) {
        if (options.json) {
            for (const char* image : options.images)
                print_answer(json_trouble(image, cli::last_problem()));
        }
        return check_outcome::trouble;
    }
    if (!engine::prepare_sha1()) {
        cli::report_problem("could not start the SHA-1 library");
        return check_outcome::trouble;
    }
    cli::report_debug_start(options.common);
    bool troubled = false;
    for (const char* image : options.images) {
        const image_end end = check_image(run, image);
        if (end == image_end::interrupted)
            return check_outcome::trouble;
        troubled = troubled || end == image_end::trouble;
    }
    answer_games(run);
    if (!cli::flush_standard_output() || troubled)
        return check_outcome::trouble;
    return run.all_good ? check_outcome::all_match : check_outcome::some_failed;
}

}  // namespace checker
