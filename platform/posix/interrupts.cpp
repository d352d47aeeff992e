// Interrupts on POSIX systems: SIGINT, SIGTERM and SIGHUP are noted by a
// handler installed without SA_RESTART, so that a blocked read or write
// returns EINTR and the run sees the note.
#include "platform/interrupts.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace platform {

namespace {

// Lock-free, so both the handler and any thread may touch it.
std::atomic<int> interrupt_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void note_interrupt(int signal_number)
{
    interrupt_signal.store(signal_number, std::memory_order_relaxed);
}

sigset_t interrupt_signals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

}  // namespace

void install_interrupt_handlers(bool broken_pipes_fail_writes)
{
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before {};
        if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        sigaction(signal_number, &action, nullptr);
    }
    if (!broken_pipes_fail_writes)
        return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
}

namespace {

// Held by hold_broken_pipes, where the process did not start with it held.
bool broken_pipes_held = false;

}  // namespace

void hold_broken_pipes()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    sigset_t before;
    sigemptyset(&before);
    if (pthread_sigmask(SIG_BLOCK, &signals, &before) == 0 && sigismember(&before, SIGPIPE) == 0)
        broken_pipes_held = true;
}

void release_broken_pipes()
{
    if (!broken_pipes_held)
        return;
    broken_pipes_held = false;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

bool interrupt_requested()
{
    return interrupt_signal.load(std::memory_order_relaxed) != 0;
}

void end_by_interrupt()
{
    const int signal_number = interrupt_signal.load(std::memory_order_relaxed);
    if (signal_number == 0)
        return;
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    raise(signal_number);
}

const char* interrupted_run_ending()
{
    return "ends by its signal";
}

void start_threads_without_interrupts(void (*start)(void* context), void* context)
{
    const sigset_t signals = interrupt_signals();
    sigset_t previous;
    sigemptyset(&previous);
    pthread_sigmask(SIG_BLOCK, &signals, &previous);
    start(context);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace platform
