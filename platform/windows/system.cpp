// Errors, randomness, text and the command line on Windows.
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/interrupts.h"
#include "platform/random.h"
#include "wide_text.h"

#include <windows.h>

#include <bcrypt.h>
#include <shellapi.h>

#include <cstdlib>

namespace platform {

std::wstring wide_of(const char* utf8)
{
    const int needed = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    if (needed <= 0)
        return {};
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide.data(), needed);
    wide.resize(static_cast<std::size_t>(needed - 1));  // without the NUL
    return wide;
}

std::string utf8_of(const wchar_t* wide)
{
    const int needed = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0)
        return {};
    std::string utf8(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), needed, nullptr, nullptr);
    utf8.resize(static_cast<std::size_t>(needed - 1));
    return utf8;
}

int last_system_error()
{
    return static_cast<int>(GetLastError());
}

std::string system_error_text(int error)
{
    wchar_t text[512];
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(error), 0, text, sizeof text / sizeof text[0], nullptr);
    if (length == 0)
        return "error " + std::to_string(static_cast<DWORD>(error));
    // The system's texts end with a line end, which the error line adds itself.
    DWORD end = length;
    while (end > 0 && (text[end - 1] == L'\r' || text[end - 1] == L'\n' || text[end - 1] == L' '))
        --end;
    text[end] = L'\0';
    return utf8_of(text);
}

int is_a_folder_error()
{
    // What Windows itself gives for a folder opened as a file.
    return ERROR_ACCESS_DENIED;
}

int illegal_seek_error()
{
    return ERROR_SEEK_ON_DEVICE;
}

bool is_interruption(int error)
{
    // An interrupt cancels the calling thread's blocked read or write.
    return error == ERROR_OPERATION_ABORTED && interrupt_requested();
}

bool fill_system_random(std::uint8_t* buffer, std::size_t length)
{
    if (BCryptGenRandom(nullptr, buffer, static_cast<ULONG>(length),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0)
        return true;
    SetLastError(ERROR_GEN_FAILURE);
    return false;
}

char** utf8_arguments(int& argc, char** argv)
{
    // argv is in the ANSI code page, which can't hold every file name.
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return argv;
    auto** words =
        static_cast<char**>(std::calloc(static_cast<std::size_t>(count) + 1, sizeof(char*)));
    for (int i = 0; words != nullptr && i < count; ++i) {
        const int needed =
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        words[i] = needed > 0 ? static_cast<char*>(std::malloc(static_cast<std::size_t>(needed)))
                              : nullptr;
        if (words[i] == nullptr) {
            words = nullptr;  // what was copied stays until the process ends
            break;
        }
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, words[i], needed, nullptr, nullptr);
    }
    LocalFree(wide);
    if (words == nullptr)
        return argv;
    argc = count;
    return words;
}

}  // namespace platform
