// The threads of the parallel radix sort: started once for the whole sort,
// they go through its steps together at a barrier, so that a pass costs no
// thread's start.
#include "util/radix_sort.h"

#include <barrier>
#include <latch>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

namespace util {

struct radix_team {
    // Opened once the threads that could start are known: the barrier
    // counts them.
    std::latch opened{1};
    std::optional<std::barrier<>> steps;
    unsigned members = 1;
    void (*work)(void* state, radix_team& team, unsigned k, unsigned n) = nullptr;
    void* state = nullptr;
    std::thread threads[radix_most_threads];
    unsigned wanted = 1;
    unsigned started = 0;  // besides the calling thread
};

void wait_for_team(radix_team& team)
{
    team.steps->arrive_and_wait();
}

namespace {

void run_member(radix_team& team, unsigned k)
{
    team.opened.wait();
    team.work(team.state, team, k, team.members);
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
    if (start != nullptr)
        start(start_members, &team);
    else
        start_members(&team);
    team.members = team.started + 1;
    team.steps.emplace(static_cast<std::ptrdiff_t>(team.members));
    team.opened.count_down();
    work(state, team, 0, team.members);
    for (unsigned k = 0; k < team.started; ++k)
        team.threads[k].join();
}

}  // namespace util
