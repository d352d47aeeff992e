// Test helper for Windows: holds a file open the way many Windows programs
// do, sharing reading and writing but not deletion (and so not renaming over
// it), until its standard input ends. With --share-delete it shares
// deletion too, as programs that expect the file to be replaced under them
// do (quorvel-check among them); it then reads the file it holds and
// prints what it read before it ends.
//
// Usage: hold_open [--share-delete] FILE    (prints "open" once the file is open)
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv)
{
    const bool share_delete = argc == 3 && std::wcscmp(argv[1], L"--share-delete") == 0;
    if (argc != (share_delete ? 3 : 2))
        return 2;
    const DWORD sharing =
        FILE_SHARE_READ | FILE_SHARE_WRITE | (share_delete ? FILE_SHARE_DELETE : 0);
    const HANDLE file = CreateFileW(argv[argc - 1], GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    std::puts("open");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    if (share_delete) {
        (void)_setmode(_fileno(stdout), _O_BINARY);
        char bytes[4096];
        DWORD got = 0;
        if (ReadFile(file, bytes, sizeof bytes, &got, nullptr) == 0)
            return 1;
        std::fwrite(bytes, 1, got, stdout);
    }
    CloseHandle(file);
    return 0;
}
