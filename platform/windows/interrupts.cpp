// Interrupts on Windows: Ctrl-C, Ctrl-Break and a closed console come to a
// handler on a thread of their own. It notes the interrupt and cancels a
// read or write that blocks the main thread, as a signal cuts short a
// system call on POSIX systems.
#include "platform/interrupts.h"
#include "console.h"

#include <windows.h>

#include <atomic>

namespace platform {

namespace {

std::atomic<bool> interrupted{false};
HANDLE main_thread = nullptr;  // set before the handler is installed

BOOL WINAPI note_interrupt(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        interrupted.store(true);
        if (main_thread != nullptr)
            (void)CancelSynchronousIo(main_thread);
        // The process ends when this handler returns from a closed console,
        // so it waits for the run to clean up and end the process itself.
        if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
            Sleep(INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

void install_interrupt_handlers(bool)
{
    // Ctrl-C that the process was started ignoring (an inherited
    // SetConsoleCtrlHandler(NULL, TRUE)) stays ignored: the system passes
    // it to no handler then.
    (void)DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                          &main_thread, 0, FALSE, DUPLICATE_SAME_ACCESS);
    (void)SetConsoleCtrlHandler(note_interrupt, TRUE);
}

// A write to a pipe whose reader has gone fails (ERROR_NO_DATA): there is
// no signal to hold.
void hold_broken_pipes() {}
void release_broken_pipes() {}

bool interrupt_requested()
{
    return interrupted.load(std::memory_order_relaxed);
}

void end_by_interrupt()
{
    if (!interrupted.load())
        return;
    restore_console_code_page();
    ExitProcess(STATUS_CONTROL_C_EXIT);  // what cmd and PowerShell know as Ctrl-C
}

const char* interrupted_run_ending()
{
    return "exits with status 0xC000013A, as Ctrl-C ends a program";
}

void start_threads_without_interrupts(void (*start)(void* context), void* context)
{
    // Console events never come to the run's own threads.
    start(context);
}

}  // namespace platform
