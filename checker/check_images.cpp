#include "check_images.h"

#include "check_dat.h"
#include "check_opening.h"
#include "check_report.h"
#include "cli/debug.h"
#include "cli/image_operand.h"
#include "cli/report.h"
#include "engine/image_size.h"
#include "engine/pipeline.h"
#include "platform/cpus.h"
#include "platform/files.h"

#include <algorithm>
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
    explicit image_turn(const char* name) : image(name) {}

    checked_image image;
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
    std::vector<dat::datafile> dats;
    const answer_sink* sink = &line_answers;
    line_output output = standard_output_lines();
    game_findings games;
    bool all_good = true;  // every image so far matched a good entry, or its digests are known
    bool troubled = false;
    unsigned cpus = 1;  // counted once: each image's run would count them again
};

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
            engine::digest_image(turn.image.file, digest_settings(turn.image.digests, 1));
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

// The turn's opening: what it can't open, or a folder, is told in its
// answer.
void open_turn(const images_run& run, image_turn& turn)
{
    (void)open_checked_image(turn.image, run.options->digests, run.dats);
}

bool needs_digests(const image_turn& turn)
{
    return turn.image.open_error == 0 && !is_folder(turn.image) && turn.image.digests != 0;
}

bool digested_beside_others(const image_turn& turn)
{
    return needs_digests(turn) && turn.image.look.size >= 0 &&
           turn.image.look.size <= small_image_bytes;
}

// An image's turn that ended in trouble: told on standard error, and by the
// sink (see answer_sink::trouble).
image_end trouble(const images_run& run, const char* image)
{
    run.sink->trouble(run.output, image, cli::last_problem());
    return image_end::trouble;
}

// The whole image's answer, its digests (null where none were computed)
// and the DATs' verdict; whether the image passes: it matched a good entry
// (with --digests alone: its digests are known).
bool answer_image(images_run& run, const char* image, std::int64_t size,
                  const engine::image_digests* digests)
{
    const bool known = digests != nullptr && engine::digests_known(*digests);
    image_answer answer;
    answer.image = image;
    answer.size = known ? static_cast<std::int64_t>(digests->bytes) : size;
    answer.digests = digests;
    answer.digests_shown = run.options->digests;
    image_verdict verdict;
    if (!run.dats.empty()) {
        verdict = judge_whole_image(run.dats, size,
                                    digests != nullptr ? *digests : engine::image_digests{});
        note_matches(run.games, verdict);
        answer.verdict = &verdict;
    }
    run.sink->image_summary(run.output, answer);
    return answer.verdict != nullptr ? image_matched(verdict) : known;
}

// The answer to a turn, digested by now where it needed digests.
image_end answer_turn(images_run& run, image_turn& turn)
{
    const checked_image& image = turn.image;
    if (image.open_error != 0) {
        report_unopened(image);
        return trouble(run, image.name);
    }
    if (is_folder(image)) {
        cli::report_problem("%s is a folder, not an image",
                            cli::shown_image_name(image.name).c_str());
        return trouble(run, image.name);
    }
    // No entry has its size and no digest was asked for: nothing to read.
    if (image.digests == 0) {
        run.all_good = answer_image(run, image.name, image.look.size, nullptr) && run.all_good;
        return image_end::answered;
    }
    cli::report_debug_run(run.options->common, turn.result);
    switch (turn.result.end) {
    case engine::pipeline_end::interrupted:
        cli::report_problem("interrupted");
        return image_end::interrupted;
    case engine::pipeline_end::out_of_memory:
        cli::report_problem("not enough memory to digest %s",
                            cli::shown_image_name(image.name).c_str());
        return trouble(run, image.name);
    default:
        break;
    }
    const std::int64_t size = engine::image_size_now(image.file, turn.result.stream_length);
    run.all_good = answer_image(run, image.name, size, &turn.result.digests) && run.all_good;
    return image_end::answered;
}

// Answers a turn and notes how it ended; false where the check was
// interrupted.
bool answered(images_run& run, image_turn& turn)
{
    const image_end end = answer_turn(run, turn);
    run.troubled = run.troubled || end == image_end::trouble;
    return end != image_end::interrupted;
}

// Answers the oldest turn the pool holds, once it is digested.
bool answer_oldest(images_run& run, image_pool& pool, std::deque<std::unique_ptr<image_turn>>& held)
{
    image_turn& turn = *held.front();
    wait_for(pool, turn);
    const bool went_on = answered(run, turn);
    (void)platform::close_file(turn.image.file);
    held.pop_front();
    return went_on;
}

// Answers every turn the pool holds, up to the newest; or, with below, until
// fewer than that are held.
bool answer_held(images_run& run, image_pool& pool, std::deque<std::unique_ptr<image_turn>>& held,
                 std::size_t below = 1)
{
    while (held.size() >= below) {
        if (!answer_oldest(run, pool, held))
            return false;
    }
    return true;
}

// Every image in operand order: the run. Small ones are handed to the pool,
// up to window of them held at once; any other is digested here, once those
// before it have been answered.
bool check_each_image(images_run& run, image_pool& pool, std::size_t window,
                      std::deque<std::unique_ptr<image_turn>>& held)
{
    for (const char* name : run.options->images) {
        auto turn = std::make_unique<image_turn>(name);
        open_turn(run, *turn);
        if (window > 0 && digested_beside_others(*turn)) {
            if (!answer_held(run, pool, held, window))
                return false;
            hand_over(pool, *turn);
            held.push_back(std::move(turn));
            continue;
        }
        if (!answer_held(run, pool, held))
            return false;
        if (needs_digests(*turn)) {
            turn->result = engine::digest_image(turn->image.file,
                                                digest_settings(turn->image.digests, run.cpus));
        }
        if (!answered(run, *turn))
            return false;
    }
    return answer_held(run, pool, held);
}

// The opening that comes before any image's: the DATs, a broken one told
// with its line before any image is read, and the SHA-1 library.
bool open_images_check(images_run& run)
{
    if (!read_dats(run.options->dats, run.dats)) {
        for (const char* image : run.options->images)
            (void)trouble(run, image);
        return false;
    }
    return start_sha1();
}

// The pool's threads: none for one image or one CPU.
unsigned pool_threads(const images_run& run)
{
    return run.cpus > 1 && run.options->images.size() > 1 ? std::min(run.cpus, most_pool_threads)
                                                          : 0;
}

}  // namespace

check_outcome check_images(const check_options& options)
{
    cli::set_quiet(options.quiet);
    images_run run;
    run.options = &options;
    run.sink = &answer_sink_for(options);
    if (!open_images_check(run))
        return check_outcome::trouble;
    cli::report_debug_start(options.common);
    run.cpus = options.common.jobs != 0 ? options.common.jobs : platform::usable_cpu_count();
    const unsigned threads = pool_threads(run);
    // The turns outlive the pool's threads, whatever ends the check.
    std::deque<std::unique_ptr<image_turn>> held;
    image_pool pool;
    start_pool(pool, threads);
    const bool finished =
        check_each_image(run, pool, std::size_t{threads} * images_per_pool_thread, held);
    close_pool(pool);
    if (!finished)
        return check_outcome::trouble;
    for (const game_finding& game : run.games.games)
        run.sink->game(run.output, game);
    if (!cli::flush_standard_output() || run.troubled)
        return check_outcome::trouble;
    return run.all_good ? check_outcome::all_match : check_outcome::some_failed;
}

}  // namespace checker
