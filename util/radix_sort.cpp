// The threads of the parallel radix sort: started once for the whole sort,
// they go through its steps together, so that a pass costs no thread's
// start. A mutex and a condition variable hold them at each step: MinGW's
// std::barrier and std::latch (GCC 12) can miss a wake-up and never return.
#include "util/radix_sort.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace util {

struct radix_team {
    std::mutex lock;
    std::condition_variable moved;  // opened, or a step done
    bool opened = false;            // once the threads that could start are known
    unsigned members = 1;
    unsigned arrived = 0;  // at the step under way
    unsigned steps = 0;    // done by all
    void (*work)(void* state, radix_team& team, unsigned k, unsigned n) = nullptr;
    void* state = nullptr;
    std::thread threads[radix_most_threads];
    unsigned wanted = 1;
    unsigned started = 0;  // besides the calling thread
};

void wait_for_team(radix_team& team)
{
    std::unique_lock held(team.lock);
    const unsigned step = team.steps;
    if (++team.arrived < team.members) {
        team.moved.wait(held, [&] { return team.steps != step; });
        return;
    }
    team.arrived = 0;
    ++team.steps;
    held.unlock();
    team.moved.notify_all();
}

namespace {

void run_member(radix_team& team, unsigned k)
{
    unsigned members = 0;
    {
        std::unique_lock held(team.lock);
        team.moved.wait(held, [&] { return team.opened; });
        members = team.members;
    }
    team.work(team.state, team, k, members);
}

// Starts the team's threads, up to the first that can't be started.
void start_members(void* context)
{
    auto& team = *static_cast<radix_team*>(context);
    while (team.started + 1 < team.wanted) {
        try {
            team.threads[team.started] = std::thread(run_member, std::ref(team), team.started + 1);
        } catch (const std::system_error&) {
            return;
        } catch (const std::bad_alloc&) {
            return;
        }
        ++team.started;
    }
}

}  // namespace

void run_radix_team(unsigned wanted, thread_starter start,
                    void (*work)(void* state, radix_team& team, unsigned k, unsigned n),
                    void* state)
{
    radix_team team;
    team.work = work;
    team.state = state;
    team.wanted = std::min(std::max(wanted, 1U), radix_most_threads);
    if (start != nullptr) {
        start(start_members, &team);
    } else {
        start_members(&team);
    }
    {
        const std::lock_guard held(team.lock);
        team.members = team.started + 1;
        team.opened = true;
    }
    team.moved.notify_all();
    work(state, team, 0, team.started + 1);
    for (unsigned k = 0; k < team.started; ++k)
        team.threads[k].join();
}

}  // namespace util
