/*
 * Starts a run's threads one by one and ends them by joining or, past a time limit, detaching. The
 * calling thread prepares each reader and counts the thread in running; the thread counts itself
 * out under the same lock, which is what stop_workers waits on. Both ways of ending call wake
 * first, since a worker not told to end might never return.
 */
#include "worker_pool.h"

#include "engine/pipeline.h"
#include "platform/interrupts.h"

#include <atomic>
#include <chrono>
#include <new>
#include <system_error>

namespace engine {

namespace {

// How long the end of a run waits for workers to notice it; one that is still
// blocked in a read by then is left behind.
constexpr auto worker_grace = std::chrono::milliseconds(250);

// Stays set once a run has left workers behind.
std::atomic<bool> abandoned_workers{false};

struct starting {
    worker_pool& pool;
    unsigned wanted;
    void* (*prepare)(void*, unsigned);
    void (*work)(void*, void*, unsigned);
    void* context;
};

void run_thread(worker_pool& pool, void (*work)(void*, void*, unsigned), void* context,
                void* reader, unsigned index)
{
    work(context, reader, index);
    const std::lock_guard guard(pool.lock);
    --pool.running;
    pool.finished.notify_all();
}

// Starts thread number index (from 1); gives false when it can't be started.
bool start_one(const starting& start, unsigned index)
{
    worker_pool& pool = start.pool;
    void* reader = start.prepare(start.context, index);
    if (reader == nullptr)
        return false;
    {
        const std::lock_guard guard(pool.lock);
        // Counted before the thread exists: one that ended at once would otherwise take the
        // unsigned count below 0.
        ++pool.running;
    }
    bool failed = false;
    try {
        pool.threads[index - 1] =
            std::thread(run_thread, std::ref(pool), start.work, start.context, reader, index);
    } catch (const std::system_error&) {
        failed = true;
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    if (failed) {
        const std::lock_guard guard(pool.lock);
        // No thread will count this one out, and stop_workers would wait its whole grace period in
        // vain.
        --pool.running;
    }
    return !failed;
}

}  // namespace

unsigned start_workers(worker_pool& pool, unsigned wanted, void* (*prepare)(void*, unsigned),
                       void (*work)(void*, void*, unsigned), void* context)
{
    pool.threads.reset(new (std::nothrow) std::thread[wanted]);
    pool.started = 0;
    if (!pool.threads)
        return 0;
    const starting start{pool, wanted, prepare, work, context};
    struct progress {
        const starting& start;
        unsigned started = 0;
    } at{start};
    platform::start_threads_without_interrupts(
        [](void* state) {
            auto& now = *static_cast<progress*>(state);
            // Stopping at the first failure keeps the threads in slots 0 to started - 1, the range
            // that the ending loops walk; index 1 goes to slot 0.
            while (now.started < now.start.wanted && start_one(now.start, now.started + 1))
                ++now.started;
        },
        &at);
    pool.started = at.started;
    return pool.started;
}

bool stop_workers(worker_pool& pool, void (*wake)(void*), void* context)
{
    wake(context);
    bool all_stopped = false;
    {
        std::unique_lock lock(pool.lock);
        // Running is checked before any waiting, so a pool without workers ends at once.
        all_stopped = pool.finished.wait_for(lock, worker_grace, [&] { return pool.running == 0; });
    }
    for (unsigned i = 0; i < pool.started; ++i) {
        if (all_stopped) {
            pool.threads[i].join();
        } else {
            // Even threads that have ended are detached here, as destroying a std::thread still
            // joinable terminates the process.
            pool.threads[i].detach();
        }
    }
    if (!all_stopped)
        abandoned_workers.store(true);
    return all_stopped;
}

void join_workers(worker_pool& pool, void (*wake)(void*), void* context)
{
    wake(context);
    for (unsigned i = 0; i < pool.started; ++i)
        pool.threads[i].join();
}

bool workers_left_running()
{
    return abandoned_workers.load();
}

}  // namespace engine
