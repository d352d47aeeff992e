// Test helper for Windows: runs a command in this process's console and
// reports the console's output code page before the command, while it runs
// and after it, so that a test sees which code page the command switched
// to and whether it gave the console its own back.
//
// Usage: console_code_page [--output FILE] COMMAND [ARGUMENT]...
//   --output: the command's standard output and error go to FILE, not to
//   the console. Prints "before N", "during N M..." (each code page seen,
//   in order), "after N" and "status 0xS" (the command's exit status).
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv)
{
    int first = 1;
    HANDLE output = INVALID_HANDLE_VALUE;
    if (argc > 3 && std::wcscmp(argv[1], L"--output") == 0) {
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        output = CreateFileW(argv[2], GENERIC_WRITE, FILE_SHARE_READ, &inherited, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (output == INVALID_HANDLE_VALUE)
            return 2;
        first = 3;
    }
    if (argc <= first)
        return 2;
    std::wstring line;
    for (int i = first; i < argc; ++i) {
        if (i > first)
            line += L' ';
        line += L'"';
        line += argv[i];
        line += L'"';
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (output != INVALID_HANDLE_VALUE) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = output;
        startup.hStdError = output;
    }
    const UINT before = GetConsoleOutputCP();
    PROCESS_INFORMATION process{};
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr,
                       output != INVALID_HANDLE_VALUE ? TRUE : FALSE, 0, nullptr, nullptr, &startup,
                       &process) == 0)
        return 3;
    std::vector<UINT> seen;
    do {
        const UINT now = GetConsoleOutputCP();
        if (seen.empty() || seen.back() != now)
            seen.push_back(now);
    } while (WaitForSingleObject(process.hProcess, 5) == WAIT_TIMEOUT);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    std::printf("before %u\nduring", before);
    for (const UINT code_page : seen)
        std::printf(" %u", code_page);
    std::printf("\nafter %u\nstatus 0x%08lX\n", GetConsoleOutputCP(), status);
    return 0;
}
