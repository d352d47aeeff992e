// Interrupts: Ctrl-C and its kin noted, so that a run can clean up and then
// end as the interrupt would have ended it; threads that never take them.
#pragma once

namespace platform {

// Ctrl-C, SIGTERM, SIGHUP (on Windows: Ctrl-C, Ctrl-Break, a closed console)
// are noted instead of ending the process, so that the run can clean up; a
// signal that was ignored when the program started (nohup, a background
// job) stays ignored. With broken_pipes_fail_writes, a closed pipe or a
// file-size limit surfaces as a failed write instead of a signal.
void install_interrupt_handlers(bool broken_pipes_fail_writes);
// Holds a closed pipe's signal (SIGPIPE) off the calling thread, for a run
// that has a file to write before its output may end it: a write to the
// pipe fails instead, and the signal waits. release_broken_pipes lets a
// signal that waits end the process by its default action then, as it
// would have at the write (a shell shows 141); one that was ignored at the
// start stays ignored, and the writes go on failing. Nothing on Windows,
// where such a write fails anyway.
void hold_broken_pipes();
void release_broken_pipes();
// Safe to ask from any thread.
bool interrupt_requested();
// After the clean-up: an interrupted run ends here as the interrupt would
// have ended it (the signal's default action; on Windows the exit status of
// Ctrl-C), so that a shell or make sees it. Returns when there was none.
void end_by_interrupt();
// How end_by_interrupt ends a run, in the words of --help: "ends by its
// signal".
const char* interrupted_run_ending();
// Runs start(context) with interrupts held off the calling thread, so that
// the threads it starts never take them: an interrupt must reach the thread
// that ends the run. (A plain function: nothing here may allocate.)
void start_threads_without_interrupts(void (*start)(void* context), void* context);

}  // namespace platform
