// Test helper for Windows: shows the resources of a program as Windows reads
// them: its manifest (resource 1 of type RT_MANIFEST, which the loader
// applies) and its version resource (what Explorer shows).
//
// Usage: show_resources PROGRAM
//   prints the manifest, then a line "version N.N.N.N" of the fixed part
//   and a line "NAME=VALUE" for each string that Explorer shows.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2)
        return 2;
    (void)_setmode(_fileno(stdout), _O_BINARY);
    const HMODULE program = LoadLibraryExW(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (program == nullptr)
        return 1;
    const HRSRC manifest = FindResourceW(program, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    if (manifest == nullptr)
        return 3;
    const HGLOBAL loaded = LoadResource(program, manifest);
    std::fwrite(LockResource(loaded), 1, SizeofResource(program, manifest), stdout);
    std::fputc('\n', stdout);

    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
    std::vector<BYTE> version(size);
    if (size == 0 || (GetFileVersionInfoW(argv[1], 0, size, version.data()) == 0))
        return 4;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (VerQueryValueW(version.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) == 0)
        return 5;
    std::printf("version %lu.%lu.%lu.%lu\n", fixed->dwFileVersionMS >> 16,
                fixed->dwFileVersionMS & 0xFFFF, fixed->dwFileVersionLS >> 16,
                fixed->dwFileVersionLS & 0xFFFF);
    for (const wchar_t* name : {L"ProductName", L"ProductVersion", L"FileVersion",
                                L"FileDescription", L"OriginalFilename"}) {
        const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        wchar_t* value = nullptr;
        if (VerQueryValueW(version.data(), path.c_str(), reinterpret_cast<void**>(&value),
                           &length) != 0)
            std::printf("%ls=%ls\n", name, value);
    }
    return 0;
}
