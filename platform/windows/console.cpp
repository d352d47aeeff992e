// The standard streams on Windows. Both are binary: text mode would turn
// each line end into CR LF. A console shows the bytes written to it in its
// output code page, an OEM one (437, 850) unless the user chose another,
// while file names and the system's messages come as UTF-8: so the run
// switches the console to UTF-8, and back as the process ends. Pipes and
// files get the bytes as they are, whatever the code page.
#include "console.h"
#include "platform/console.h"
#include "platform/errors.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

UINT code_page_before = 0;  // 0: the console's code page is as it was

bool is_console(DWORD which)
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

void restore_at_exit()
{
    restore_console_code_page();
}

void NTAPI restore_code_page(PVOID, DWORD reason, PVOID)
{
    if (reason == DLL_PROCESS_DETACH)
        restore_console_code_page();
}

}  // namespace

// The console outlives the process and serves the shell next, so its code
// page is given back however the process ends short of being killed: by
// atexit() after main returns or exit(), by end_by_interrupt before its
// ExitProcess(), and for any other end (std::_Exit(), say) by the loader,
// which calls the callbacks of the program's TLS directory as the process
// ends. (Wine calls them only as it starts.)
#if defined(_MSC_VER)
#pragma comment(linker, "/INCLUDE:_tls_used")
#pragma comment(linker, "/INCLUDE:restore_code_page_at_exit")
#pragma const_seg(".CRT$XLY")
extern "C" const PIMAGE_TLS_CALLBACK restore_code_page_at_exit = restore_code_page;
#pragma const_seg()
#else
extern "C" __attribute__((section(".CRT$XLY"), used))
const PIMAGE_TLS_CALLBACK restore_code_page_at_exit = restore_code_page;
#endif

void prepare_standard_streams()
{
    (void)_setmode(_fileno(stdout), _O_BINARY);
    (void)_setmode(_fileno(stderr), _O_BINARY);
    _doserrno = 0;  // from here on, only a failed write of the streams sets it
    if (is_console(STD_OUTPUT_HANDLE) || is_console(STD_ERROR_HANDLE)) {
        const UINT before = GetConsoleOutputCP();
        if (before != 0 && before != CP_UTF8 && (SetConsoleOutputCP(CP_UTF8) != 0)) {
            code_page_before = before;
            (void)std::atexit(restore_at_exit);
        }
    }
}

void restore_console_code_page()
{
    if (code_page_before != 0 && (SetConsoleOutputCP(code_page_before) != 0))
        code_page_before = 0;
}

bool standard_streams_share_a_file()
{
    // The one console a process has, or one handle.
    if (is_console(STD_OUTPUT_HANDLE) && is_console(STD_ERROR_HANDLE))
        return true;
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (output == error)
        return true;
    // A file on a disk has a number of its own; two handles of one pipe
    // can't be told apart so, and count as two files.
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    return GetFileType(output) == FILE_TYPE_DISK && GetFileType(error) == FILE_TYPE_DISK &&
           (GetFileInformationByHandle(output, &first) != 0) &&
           (GetFileInformationByHandle(error, &second) != 0) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

bool flush_stdout(std::string& reason)
{
    SetLastError(ERROR_SUCCESS);
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0)
        return true;
    // The system's error of the write that failed: this flush's, or else
    // the one that the C runtime kept (as _doserrno) from an earlier write,
    // as a print to a character device (NUL, a full disk's stand-in) is
    // written at once. Only the standard streams set it here.
    DWORD error = GetLastError();
    if (error == ERROR_SUCCESS)
        error = static_cast<DWORD>(_doserrno);
    reason = error != ERROR_SUCCESS ? system_error_text(static_cast<int>(error)) : "write error";
    return false;
}

bool is_terminal(standard_stream stream)
{
    // A console, not any character device: _isatty() says yes to NUL too.
    return is_console(stream == standard_stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

unsigned terminal_columns(standard_stream stream)
{
    CONSOLE_SCREEN_BUFFER_INFO console{};
    const HANDLE handle =
        GetStdHandle(stream == standard_stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (GetConsoleScreenBufferInfo(handle, &console) == 0)
        return 0;
    const int columns = console.srWindow.Right - console.srWindow.Left + 1;
    return columns > 0 ? static_cast<unsigned>(columns) : 0;
}

}  // namespace platform
