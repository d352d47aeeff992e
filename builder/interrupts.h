// Ctrl-C, SIGTERM and a closed terminal end the run cleanly instead of killing
// it, so that the temporary output can be removed.
#pragma once

#include <csignal>

// Catches SIGINT, SIGTERM and SIGHUP; ignores SIGPIPE and SIGXFSZ so that a
// closed pipe or a file-size limit surfaces as a failed write instead.
void install_interrupt_handlers();

// Safe to ask from any thread.
bool interrupt_requested();

// Threads started while these signals are blocked never take them, so an
// interrupt always reaches the thread that ends the run. Gives the mask to
// restore afterwards.
sigset_t block_interrupts_in_this_thread();
void restore_signal_mask(const sigset_t& mask);
