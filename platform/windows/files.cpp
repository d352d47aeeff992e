// Files on Windows: handles, reads at an offset, and replacing a file by an
// atomic move.
#include "platform.h"
#include "wide_text.h"

#include <windows.h>

#include <algorithm>

namespace {

HANDLE handle_of(const system_file& file)
{
    return reinterpret_cast<HANDLE>(file.native);
}

std::intptr_t native_of(HANDLE handle)
{
    return reinterpret_cast<std::intptr_t>(handle);
}

// Others may read, write, rename or delete a file while it is read here, as
// on POSIX systems.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The largest piece one call moves.
constexpr std::size_t max_transfer = 1U << 30;

}  // namespace

static_assert(sizeof(HANDLE) == sizeof(std::intptr_t));

system_file::~system_file()
{
    if (is_open())
        CloseHandle(handle_of(*this));
}

std::intptr_t system_file::release()
{
    const std::intptr_t released = native;
    native = no_native_file;
    return released;
}

open_outcome open_for_reading(const char* name, system_file& file)
{
    // A folder can't be opened like this: it is refused as access denied.
    const HANDLE handle = CreateFileW(wide_of(name).c_str(), GENERIC_READ, share_all, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    file.native = native_of(handle);
    if (file.is_open())
        return open_outcome::opened;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                   error == ERROR_ACCESS_DENIED
               ? open_outcome::missing_or_denied
               : open_outcome::failed;
}

void reopen_for_reading(const system_file& file, system_file& other)
{
    other.native = native_of(ReOpenFile(handle_of(file), GENERIC_READ, share_all, 0));
    if (other.is_open())
        return;
    HANDLE duplicate = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), handle_of(file), GetCurrentProcess(), &duplicate, 0,
                        FALSE, DUPLICATE_SAME_ACCESS))
        other.native = native_of(duplicate);
}

bool describe_file(const system_file& file, file_kind& kind, std::int64_t& size)
{
    SetLastError(ERROR_SUCCESS);
    const DWORD type = GetFileType(handle_of(file));
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != ERROR_SUCCESS)
        return false;
    kind = file_kind::other;
    size = 0;
    if (type != FILE_TYPE_DISK)
        return true;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle_of(file), &information))
        return false;
    kind = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? file_kind::folder
                                                                          : file_kind::regular;
    size = static_cast<std::int64_t>(std::uint64_t{information.nFileSizeHigh} << 32 |
                                     information.nFileSizeLow);
    return true;
}

std::int64_t read_at(const system_file& file, std::uint8_t* buffer, std::size_t length,
                     std::uint64_t position)
{
    std::size_t done = 0;
    while (done < length) {
        const std::uint64_t at = position + done;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at & 0xFFFFFFFF);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        const auto wanted = static_cast<DWORD>(std::min(length - done, max_transfer));
        DWORD got = 0;
        if (!ReadFile(handle_of(file), buffer + done, wanted, &got, &where)) {
            if (GetLastError() == ERROR_HANDLE_EOF)
                break;
            return -1;
        }
        if (got == 0)
            break;
        done += got;
    }
    return static_cast<std::int64_t>(done);
}

bool write_fully(const system_file& file, const std::uint8_t* data, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        const auto wanted = static_cast<DWORD>(std::min(length - done, max_transfer));
        DWORD put = 0;
        if (!WriteFile(handle_of(file), data + done, wanted, &put, nullptr))
            return false;
        done += put;
    }
    return true;
}

void start_write_back(const system_file&, std::uint64_t, std::uint64_t) {}

void prefetch(const system_file&, std::uint64_t, std::uint64_t) {}

bool sync_file(const system_file& file)
{
    return FlushFileBuffers(handle_of(file)) != 0;
}

bool close_file(system_file& file)
{
    return CloseHandle(reinterpret_cast<HANDLE>(file.release())) != 0;
}

bool inspect_replaced_file(const char* name, replaced_file& old)
{
    old = replaced_file{};
    const std::wstring wide = wide_of(name);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // Nothing there, or a folder: the create or the move says what is wrong.
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return true;
    old.exists = true;
    // A move would replace a read-only file; a plain write would not.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // And what its access list allows this user.
    const HANDLE handle =
        CreateFileW(wide.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(handle);
    return true;
}

create_outcome create_new_file(const std::string& name, system_file& file)
{
    const HANDLE handle = CreateFileW(wide_of(name.c_str()).c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    file.native = native_of(handle);
    if (file.is_open())
        return create_outcome::created;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? create_outcome::exists
                                                                       : create_outcome::failed;
}

bool take_over_permissions(const system_file&, const replaced_file&)
{
    // The new file has the access list that the folder gives to its files,
    // as a file made by any other program there.
    return true;
}

bool replace_file(const std::string& from, const std::string& to)
{
    return MoveFileExW(wide_of(from.c_str()).c_str(), wide_of(to.c_str()).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void remove_file(const std::string& name)
{
    (void)DeleteFileW(wide_of(name.c_str()).c_str());
}

namespace {

// The volume and the file's number on it; false where it can't be opened.
bool identify(const char* name, BY_HANDLE_FILE_INFORMATION& information)
{
    const system_file file(
        native_of(CreateFileW(wide_of(name).c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
    return file.is_open() && GetFileInformationByHandle(handle_of(file), &information);
}

}  // namespace

bool same_file(const char* one, const char* other)
{
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    return identify(one, first) && identify(other, second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

bool find_output_target(const char* name, std::string& target, output_kind& kind)
{
    target = name;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wide_of(name).c_str(), GetFileExInfoStandard, &data)) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND)
            return false;
        kind = output_kind::absent;
        return true;
    }
    kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? output_kind::folder
                                                                   : output_kind::regular;
    return true;
}

std::size_t longest_file_name(const std::string&)
{
    // 255 UTF-16 units, of which none takes less than a byte in UTF-8.
    return 255;
}

std::size_t file_name_start(const std::string& path)
{
    const auto separator = path.find_last_of("/\\");
    if (separator != std::string::npos)
        return separator + 1;
    return path.size() >= 2 && path[1] == ':' ? 2 : 0;
}
