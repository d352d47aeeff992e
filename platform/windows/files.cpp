// Files on Windows: handles, reads at an offset, and replacing a file by an
// atomic move.
#include "platform/files.h"
#include "handles.h"
#include "names.h"
#include "wide_text.h"

#include <windows.h>

#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform {

namespace {

HANDLE handle_of(const system_file& file)
{
    return handle_of_native(file.native);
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

open_status open_for_reading(const char* name, system_file& file)
{
    // A folder can't be opened like this: it is refused as access denied.
    const HANDLE handle = CreateFileW(wide_of(name).c_str(), GENERIC_READ, share_all, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    file.native = native_of(handle);
    file.start = 0;
    if (file.is_open())
        return open_status::opened;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                   error == ERROR_ACCESS_DENIED
               ? open_status::missing_or_denied
               : open_status::failed;
}

bool open_standard_input(system_file& file)
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    HANDLE duplicate = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), input, GetCurrentProcess(), &duplicate, 0, FALSE,
                        DUPLICATE_SAME_ACCESS) == 0)
        return false;
    file.native = native_of(duplicate);
    // "< iso.dat" after a program that read part of it: what is left is the
    // image, as for a program that reads it in order. A pipe or a console
    // has no position.
    file.start = 0;
    LARGE_INTEGER at{};
    if (GetFileType(duplicate) == FILE_TYPE_DISK &&
        SetFilePointerEx(duplicate, LARGE_INTEGER{}, &at, FILE_CURRENT) != 0 && at.QuadPart > 0)
        file.start = static_cast<std::uint64_t>(at.QuadPart);
    return true;
}

void reopen_for_reading(const system_file& file, system_file& other)
{
    other.start = file.start;
    other.native = native_of(ReOpenFile(handle_of(file), GENERIC_READ, share_all, 0));
    if (other.is_open())
        return;
    HANDLE duplicate = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), handle_of(file), GetCurrentProcess(), &duplicate, 0,
                        FALSE, DUPLICATE_SAME_ACCESS) != 0)
        other.native = native_of(duplicate);
}

namespace {

// The kind and the size, without the time.
bool look_at_kind_and_size(const system_file& file, file_state& state)
{
    SetLastError(ERROR_SUCCESS);
    const DWORD type = GetFileType(handle_of(file));
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != ERROR_SUCCESS)
        return false;
    state.kind = type == FILE_TYPE_CHAR ? file_kind::character_device : file_kind::other;
    state.size = 0;
    if (type != FILE_TYPE_DISK)
        return true;
    // The standard information, which a handle that the process was started
    // with gives too (under wine, GetFileInformationByHandle refuses one).
    FILE_STANDARD_INFO information{};
    if (GetFileInformationByHandleEx(handle_of(file), FileStandardInfo, &information,
                                     sizeof information) == 0)
        return false;
    state.kind = information.Directory != FALSE ? file_kind::folder : file_kind::regular;
    const auto whole =
        static_cast<std::uint64_t>(std::max<LONGLONG>(information.EndOfFile.QuadPart, 0));
    state.size = whole > file.start ? static_cast<std::int64_t>(whole - file.start) : 0;
    return true;
}

}  // namespace

bool look_at_file(const system_file& file, file_state& state)
{
    state.modified = 0;
    if (!look_at_kind_and_size(file, state))
        return false;
    if (state.kind != file_kind::regular && state.kind != file_kind::folder)
        return true;
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(handle_of(file), FileBasicInfo, &basic, sizeof basic) == 0)
        return false;
    state.modified = basic.LastWriteTime.QuadPart;
    return true;
}

bool describe_file(const system_file& file, file_kind& kind, std::int64_t& size)
{
    file_state state;
    if (!look_at_kind_and_size(file, state))
        return false;
    kind = state.kind;
    size = state.size;
    return true;
}

std::int64_t read_at(const system_file& file, std::uint8_t* buffer, std::size_t length,
                     std::uint64_t position)
{
    std::size_t done = 0;
    while (done < length) {
        const std::uint64_t at = file.start + position + done;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at & 0xFFFFFFFF);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        const auto wanted = static_cast<DWORD>(std::min(length - done, max_transfer));
        DWORD got = 0;
        if (ReadFile(handle_of(file), buffer + done, wanted, &got, &where) == 0) {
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

bool refuses_positioned_reads(const system_file&)
{
    // A file on a disk is always read at offsets; pipes and consoles are
    // told apart by their type (describe_file).
    return false;
}

std::int64_t read_stream(const system_file& file, std::uint8_t* buffer, std::size_t length,
                         int /*wait_ms*/)
{
    // A read of a pipe or a console waits as long as it takes; an interrupt
    // cancels it (interrupts.cpp).
    DWORD got = 0;
    if (ReadFile(handle_of(file), buffer, static_cast<DWORD>(std::min(length, max_transfer)), &got,
                 nullptr) == 0) {
        // A pipe whose writer has closed it has ended.
        const DWORD error = GetLastError();
        return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return got;
}

void widen_pipe(const system_file&) {}

bool write_fully(const system_file& file, const std::uint8_t* data, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        const auto wanted = static_cast<DWORD>(std::min(length - done, max_transfer));
        DWORD put = 0;
        if (WriteFile(handle_of(file), data + done, wanted, &put, nullptr) == 0)
            return false;
        if (put == 0) {
            SetLastError(ERROR_DISK_FULL);  // a write that took nothing would loop for ever
            return false;
        }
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
    return CloseHandle(handle_of_native(file.release())) != 0;
}

bool inspect_replaced_file(const char* name, replaced_file& old)
{
    old = replaced_file{};
    const std::wstring wide = wide_of(name);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // Nothing there, or a folder: the create or the move says what is wrong.
    if ((GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data) == 0) ||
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

create_status create_new_file(const std::string& name, system_file& file)
{
    const HANDLE handle = CreateFileW(wide_of(name.c_str()).c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    file.native = native_of(handle);
    file.start = 0;
    if (file.is_open())
        return create_status::created;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? create_status::exists
                                                                       : create_status::failed;
}

bool take_over_permissions(const system_file&, const replaced_file&)
{
    // The new file has the access list that the folder gives to its files,
    // as a file made by any other program there.
    return true;
}

namespace {

// FILE_RENAME_INFO as Windows 10 has it, with flags where older headers
// (mingw-w64's among them) have only ReplaceIfExists; nor do they all know
// FileRenameInfoEx or its flags.
struct rename_information {
    DWORD flags;
    HANDLE root_directory;
    DWORD name_length;  // in bytes, without the NUL that follows the name
    WCHAR name[1];
};
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD rename_replace_if_exists = 0x1;
constexpr DWORD rename_posix_semantics = 0x2;

enum class rename_outcome { renamed, failed, not_supported };

// Renames with POSIX semantics (Windows 10 1607 and later, on NTFS): the
// name moves over a file that others hold open with delete sharing, which
// go on reading the old one. A classic rename is refused for as long as
// anyone has the old file open.
rename_outcome rename_posix_style(const std::wstring& from, const std::wstring& to)
{
    const system_file file(
        native_of(CreateFileW(from.c_str(), DELETE | GENERIC_WRITE | SYNCHRONIZE, share_all,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
    if (!file.is_open())
        return rename_outcome::failed;
    const std::size_t name_bytes = to.size() * sizeof(WCHAR);
    const std::size_t size = sizeof(rename_information) + name_bytes;
    std::vector<rename_information> storage(size / sizeof(rename_information) + 1);
    rename_information& information = storage.front();
    information.flags = rename_replace_if_exists | rename_posix_semantics;
    information.root_directory = nullptr;
    information.name_length = static_cast<DWORD>(name_bytes);
    std::copy(to.begin(), to.end(), information.name);  // the NUL is there from the vector
    if (SetFileInformationByHandle(handle_of(file), file_rename_info_ex, &information,
                                   static_cast<DWORD>(size)) == 0) {
        const DWORD error = GetLastError();
        SetLastError(error);
        return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
                       error == ERROR_INVALID_FUNCTION
                   ? rename_outcome::not_supported
                   : rename_outcome::failed;
    }
    // As MOVEFILE_WRITE_THROUGH would: the new name on the disk before the
    // run reports success. The data is there already, so this is best effort.
    (void)FlushFileBuffers(handle_of(file));
    return rename_outcome::renamed;
}

bool rename_over(const std::wstring& from, const std::wstring& to)
{
    switch (rename_posix_style(from, to)) {
    case rename_outcome::renamed:
        return true;
    case rename_outcome::failed:
        return false;
    case rename_outcome::not_supported:  // an older Windows, FAT, some network shares, wine
        break;
    }
    return MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace

bool replace_file(const std::string& from, const std::string& to)
{
    const std::wstring wide_from = wide_of(from.c_str());
    const std::wstring wide_to = wide_of(to.c_str());
    // Virus scanners and the search indexer open new files for a moment,
    // without delete sharing: a few more tries over about a second.
    constexpr DWORD pauses[] = {10, 20, 40, 80, 160, 320, 400};
    for (const DWORD pause : pauses) {
        if (rename_over(wide_from, wide_to))
            return true;
        const DWORD error = GetLastError();
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) {
            SetLastError(error);
            return false;
        }
        Sleep(pause);
        SetLastError(error);
    }
    return rename_over(wide_from, wide_to);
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
    return file.is_open() && (GetFileInformationByHandle(handle_of(file), &information) != 0);
}

}  // namespace

bool same_file_as_standard_input(const char* name)
{
    // By the file's identity: its volume and its index on it.
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE || GetFileType(input) != FILE_TYPE_DISK)
        return false;
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    if (GetFileInformationByHandle(input, &first) != 0) {
        return identify(name, second) &&
               first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
               first.nFileIndexHigh == second.nFileIndexHigh &&
               first.nFileIndexLow == second.nFileIndexLow;
    }
    // A handle that the process was started with may answer only for its
    // file's id (wine's does, and gives its volume as 0): the same id on a
    // volume not known is taken for the same file, since a wrong refusal
    // costs a run, and an image written over costs the image.
    const system_file file(
        native_of(CreateFileW(wide_of(name).c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
    FILE_ID_INFO given{};
    FILE_ID_INFO named{};
    return file.is_open() &&
           GetFileInformationByHandleEx(input, FileIdInfo, &given, sizeof given) != 0 &&
           GetFileInformationByHandleEx(handle_of(file), FileIdInfo, &named, sizeof named) != 0 &&
           std::memcmp(&given.FileId, &named.FileId, sizeof given.FileId) == 0 &&
           (given.VolumeSerialNumber == named.VolumeSerialNumber || given.VolumeSerialNumber == 0 ||
            named.VolumeSerialNumber == 0);
}

bool same_file(const char* one, const char* other)
{
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    return identify(one, first) && identify(other, second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

namespace {

// As many reparse points as the system itself follows in one path.
constexpr int max_links = 63;

// The longest path that needs no \\?\ in front, with room for the suffix
// of the temporary file beside it (a dot and six letters).
constexpr std::size_t longest_plain_path = MAX_PATH - 1 - 7;

std::wstring full_path_of(const std::wstring& name)
{
    std::wstring full(MAX_PATH, L'\0');
    while (true) {
        const DWORD length =
            GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0)
            return {};
        if (length < full.size()) {
            full.resize(length);
            return full;
        }
        full.resize(length);  // the size it needs, with the NUL
    }
}

// Where the open file really is, in its \\?\ form: links and junctions
// followed, as the system followed them to open it.
std::wstring final_path_of(HANDLE handle)
{
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD length =
            GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0)
            return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(length);
    }
}

bool same_path(const std::wstring& one, const std::wstring& other)
{
    return CompareStringOrdinal(one.c_str(), -1, other.c_str(), -1, TRUE) == CSTR_EQUAL;
}

output_kind kind_of_open_file(HANDLE handle)
{
    switch (GetFileType(handle)) {
    case FILE_TYPE_DISK: {
        BY_HANDLE_FILE_INFORMATION information{};
        if (GetFileInformationByHandle(handle, &information) == 0)
            return output_kind::other;
        return (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                   ? output_kind::folder
                   : output_kind::regular;
    }
    case FILE_TYPE_CHAR:
        return output_kind::character_device;
    default:  // a pipe, a socket, or what the system can't say
        return output_kind::other;
    }
}

// The name that the link name leads to, read from its own folder where it
// is relative, as the system reads it.
bool read_link(const std::wstring& name, std::wstring& target)
{
    const system_file link(
        native_of(CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
    if (!link.is_open())
        return false;
    std::vector<std::uint8_t> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    if (DeviceIoControl(handle_of(link), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                        static_cast<DWORD>(data.size()), &got, nullptr) == 0)
        return false;
    bool relative = false;
    if (!link_target_of(data.data(), got, target, relative)) {
        SetLastError(ERROR_CANT_RESOLVE_FILENAME);  // no link the system follows
        return false;
    }
    if (relative) {
        const std::wstring link_path = full_path_of(name);
        const std::size_t separator = link_path.find_last_of(L"\\/");
        if (separator == std::wstring::npos)
            return false;
        // "\\file" is read from the root of the link's drive.
        const bool from_root =
            target.starts_with(L'\\') && link_path.size() >= 2 && link_path[1] == L':';
        target = (from_root ? link_path.substr(0, 2) : link_path.substr(0, separator + 1)) + target;
        target = full_path_of(target);  // without its "." and ".." parts
    }
    target = plain_path(target, longest_plain_path);
    return !target.empty();
}

// The kind of the file that name, through any links, reached as current
// and opened; where a write would replace a regular one, and target that
// place where it is not the name itself.
void describe_open_output(const system_file& file, const char* name, std::wstring current,
                          bool followed, std::string& target, output_kind& kind)
{
    kind = kind_of_open_file(handle_of(file));
    if (kind != output_kind::regular)
        return;
    // Replaced where it really is when that is not the name itself: behind
    // a link, or (under wine) a link of the file system beneath. The link
    // stays.
    const std::wstring reached = plain_path(final_path_of(handle_of(file)), longest_plain_path);
    if (!reached.empty() && !same_path(reached, full_path_of(current)))
        current = reached;
    if (followed || current != wide_of(name))
        target = utf8_of(current.c_str());
}

}  // namespace

bool find_output_target(const char* name, std::string& target, output_kind& kind)
{
    target = name;
    std::wstring current = wide_of(name);
    if (kind_from_name(current, kind))
        return true;
    for (int followed = 0;; ++followed) {
        // Through every link, as a write would go; a folder too opens so.
        const system_file file(
            native_of(CreateFileW(current.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
        if (file.is_open()) {
            describe_open_output(file, name, current, followed > 0, target, kind);
            return true;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            // A file that can't be opened even so (the system's page file)
            // still has attributes.
            WIN32_FILE_ATTRIBUTE_DATA data{};
            if (followed > 0 ||
                (GetFileAttributesExW(current.c_str(), GetFileExInfoStandard, &data) == 0)) {
                SetLastError(error);
                return false;
            }
            kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? output_kind::folder
                                                                           : output_kind::regular;
            return true;
        }
        // Nothing there, or a link that leads nowhere: then the file is
        // created where the link points, and the link stays.
        const DWORD attributes = GetFileAttributesW(current.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES ||
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            kind = output_kind::absent;
            if (followed > 0)
                target = utf8_of(current.c_str());
            return true;
        }
        if (followed == max_links) {
            SetLastError(ERROR_CANT_RESOLVE_FILENAME);
            return false;
        }
        std::wstring next;
        if (!read_link(current, next))
            return false;
        current = next;
        if (kind_from_name(current, kind)) {
            target = utf8_of(current.c_str());
            return true;
        }
    }
}

bool look_at_name(const std::string& name, output_kind& kind)
{
    const std::wstring wide = wide_of(name.c_str());
    if (kind_from_name(wide, kind))
        return true;
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            return false;
        kind = output_kind::absent;
        return true;
    }
    kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? output_kind::link
           : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? output_kind::folder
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

}  // namespace platform
