/*
 * Turns the stop signals into a flag that the run can poll, so that it ends by its own path.
 */
#include "interrupts.h"

#include <csignal>

namespace {

volatile std::sig_atomic_t interrupt_signal = 0;

extern "C" void note_interrupt(int signal_number)
{
    // Only stores the number, since little else is allowed in a signal handler. Signal numbers are
    // positive, so 0 can mean that none has come.
    interrupt_signal = signal_number;
}

}  // namespace

void install_interrupt_handlers()
{
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR and the loop sees the flag
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
}

bool interrupt_requested()
{
    return interrupt_signal != 0;
}
