#include "check_images.h"

#include "check_dat.h"
#include "check_json.h"
#include "cli/debug.h"
#include "cli/digest_lines.h"
#include "cli/image_operand.h"
#include "cli/report.h"
#include "cli/shown_name.h"
#include "engine/pipeline.h"
#include "engine/sha1.h"
#include "platform/cpus.h"
#include "platform/errors.h"
#include "platform/files.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace checker {

namespace {

// An image at most this large is digested on one thread, beside others: a
// collection of small files is read several at a time, where threads of
// their own for each file's digests would cost more than its bytes. A
// larger one is read alone, its digests each on a thread of its own.
constexpr std::int64_t small_image_bytes = std::int64_t{64} << 20;
// The pool's threads: one for each CPU, but few enough that the images held
// open (two for each thread, so that none waits while the main thread
// answers the oldest) stay far within any limit of open files.
constexpr unsigned most_pool_threads = 64;
constexpr std::size_t images_per_pool_thread = 2;

// One image's turn, from its opening to its answer.
struct image_turn {
    const char* name = nullptr;
    platform::system_file file;
    int open_error = -1;  // 0 once opened
    bool folder = false;
    std::int64_t size = -1;  // as it was opened
    unsigned kinds = 0;      // the digests it needs
    engine::pipeline_result result;
    bool digested = false;  // under the pool's lock where a pool digests it
};

// Threads that digest small images, each on one thread: the main thread
// hands them over in operand order and answers them in that order.
struct image_pool {
    std::mutex lock;
    std::condition_variable work;  // a turn was handed over, or the pool closed
    std::condition_variable done;  // a turn was digested
    std::deque<image_turn*> waiting;
    bool closed = false;
    std::vector<std::thread> threads;
};

enum class image_end { answered, trouble, interrupted };

struct images_run {
    const check_options* options = nullptr;
    const std::vector<dat::datafile>* dats = nullptr;
    game_findings games;
    bool all_good = true;  // every image so far matched a good entry, or its digests are known
    bool troubled = false;
    unsigned cpus = 1;  // counted once: each image's run would count them again
};

void print_answer(const std::string& line)
{
    cli::print_line("%s", line.c_str());
}

engine::pipeline_settings digest_settings(unsigned kinds, unsigned jobs)
{
    engine::pipeline_settings settings;
    settings.jobs = jobs;
    settings.image_digests = kinds;
    return settings;
}

void pool_thread(image_pool& pool)
{
    std::unique_lock held(pool.lock);
    for (;;) {
        pool.work.wait(held, [&] { return pool.closed || !pool.waiting.empty(); });
        if (pool.waiting.empty())
            return;
        image_turn& turn = *pool.waiting.front();
        pool.waiting.pop_front();
        held.unlock();
        engine::pipeline_result result =
            engine::digest_image(turn.file, digest_settings(turn.kinds, 1));
        held.lock();
        turn.result = result;
        turn.digested = true;
        pool.done.notify_all();
    }
}

void start_pool(image_pool& pool, unsigned threads)
{
    for (unsigned k = 0; k < threads; ++k)
        pool.threads.emplace_back(pool_thread, std::ref(pool));
}

void close_pool(image_pool& pool)
{
    {
        const std::lock_guard held(pool.lock);
        pool.closed = true;
        pool.work.notify_all();
    }
    for (std::thread& thread : pool.threads)
        thread.join();
}

void hand_over(image_pool& pool, image_turn& turn)
{
    const std::lock_guard held(pool.lock);
    pool.waiting.push_back(&turn);
    pool.work.notify_one();
}

void wait_for(image_pool& pool, const image_turn& turn)
{
    std::unique_lock held(pool.lock);
    pool.done.wait(held, [&] { return turn.digested; });
}

// Opens the image and finds what it needs: told in its turn's answer.
void open_turn(const images_run& run, image_turn& turn)
{
    if (cli::open_image(turn.name, turn.file) != platform::open_status::opened) {
        turn.open_error = platform::last_system_error();
        return;
    }
    turn.open_error = 0;
    platform::file_kind kind = platform::file_kind::other;
    std::int64_t ignored = 0;
    turn.folder =
        platform::describe_file(turn.file, kind, ignored) && kind == platform::file_kind::folder;
    turn.size = cli::image_size_now(turn.file, -1);
    // The DATs need only the digests that their entries of the image's size
    // give; a pipe's size is known only at its end.
    turn.kinds =
        run.options->digests | (run.dats->empty() ? 0 : digests_for_dats(*run.dats, turn.size));
}

bool digested_beside_others(const image_turn& turn)
{
    return turn.open_error == 0 && !turn.folder && turn.kinds != 0 && turn.size >= 0 &&
           turn.size <= small_image_bytes;
}

// An image's turn that ended in trouble: told on standard error, and in the
// JSON too, so that a batch that collects the objects misses no image.
image_end trouble(const images_run& run, const char* image)
{
    if (run.options->json)
        print_answer(json_trouble(image, cli::last_problem()));
    return image_end::trouble;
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
        const std::int64_t shown_size = known ? static_cast<std::int64_t>(digests.bytes) : size;
        print_answer(json_image_summary(image, shown_size, &digests, judged));
    } else {
        for (const std::string& line : cli::digest_lines(digests, options.digests, image))
            print_answer(line);
        if (judged != nullptr)
            print_answer(verdict_line(verdict, cli::image_name(image)));
    }
    return judged != nullptr ? image_matched(verdict) : known;
}

// The answer to a turn, digested by now where it needed digests.
image_end answer_turn(images_run& run, image_turn& turn)
{
    const char* image = turn.name;
    if (turn.open_error != 0) {
        cli::report_problem("could not open %s: %s",
                            cli::shown_name(cli::image_name(image)).c_str(),
                            platform::system_error_text(turn.open_error).c_str());
        return trouble(run, image);
    }
    if (turn.folder) {
        cli::report_problem("%s is a folder, not an image", cli::shown_name(image).c_str());
        return trouble(run, image);
    }
    // No entry has its size and no digest was asked for: nothing to read.
    if (turn.kinds == 0) {
        run.all_good = answer(run, image, turn.size, engine::image_digests{}) && run.all_good;
        return image_end::answered;
    }
    cli::report_debug_run(run.options->common, turn.result);
    switch (turn.result.end) {
    case engine::pipeline_end::interrupted:
        cli::report_problem("interrupted");
        return image_end::interrupted;
    case engine::pipeline_end::out_of_memory:
        cli::report_problem("not enough memory to digest %s",
                            cli::shown_name(cli::image_name(image)).c_str());
        return trouble(run, image);
    default:
        break;
    }
    const std::int64_t size = cli::image_size_now(turn.file, turn.result.stream_length);
    run.all_good = answer(run, image, size, turn.result.digests) && run.all_good;
    return image_end::answered;
}

// Answers the oldest turn the pool holds, once it is digested; false where
// the check was interrupted.
bool answer_oldest(images_run& run, image_pool& pool, std::deque<std::unique_ptr<image_turn>>& held)
{
    image_turn& turn = *held.front();
    wait_for(pool, turn);
    const image_end end = answer_turn(run, turn);
    (void)platform::close_file(turn.file);
    held.pop_front();
    run.troubled = run.troubled || end == image_end::trouble;
    return end != image_end::interrupted;
}

// Every image in operand order. Small ones are handed to the pool, up to
// window of them held at once; any other is digested here, once those
// before it have been answered.
bool check_each_image(images_run& run, image_pool& pool, std::size_t window,
                      std::deque<std::unique_ptr<image_turn>>& held)
{
    for (const char* image : run.options->images) {
        auto turn = std::make_unique<image_turn>();
        turn->name = image;
        cli::image_drain drain{image};
        open_turn(run, *turn);
        if (turn->open_error == 0)
            drain.opened = &turn->file;
        if (window > 0 && digested_beside_others(*turn)) {
            while (held.size() >= window) {
                if (!answer_oldest(run, pool, held))
                    return false;
            }
            hand_over(pool, *turn);
            held.push_back(std::move(turn));
            continue;
        }
        while (!held.empty()) {
            if (!answer_oldest(run, pool, held))
                return false;
        }
        if (turn->open_error == 0 && !turn->folder && turn->kinds != 0) {
            turn->result = engine::digest_image(turn->file, digest_settings(turn->kinds, run.cpus));
        }
        const image_end end = answer_turn(run, *turn);
        run.troubled = run.troubled || end == image_end::trouble;
        if (end == image_end::interrupted)
            return false;
    }
    while (!held.empty()) {
        if (!answer_oldest(run, pool, held))
            return false;
    }
    return true;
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
    const unsigned cpus =
        options.common.jobs != 0 ? options.common.jobs : platform::usable_cpu_count();
    run.cpus = cpus;
    const unsigned threads =
        cpus > 1 && options.images.size() > 1 ? std::min(cpus, most_pool_threads) : 0;
    // The turns outlive the pool's threads, whatever ends the check.
    std::deque<std::unique_ptr<image_turn>> held;
    image_pool pool;
    start_pool(pool, threads);
    const bool finished =
        check_each_image(run, pool, std::size_t{threads} * images_per_pool_thread, held);
    close_pool(pool);
    if (!finished)
        return check_outcome::trouble;
    answer_games(run);
    if (!cli::flush_standard_output() || run.troubled)
        return check_outcome::trouble;
    return run.all_good ? check_outcome::all_match : check_outcome::some_failed;
}

}  // namespace checker
