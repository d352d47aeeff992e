// Windows paths by their text: Win32 turns some names into devices, whatever
// the folder, and takes a ':' after the drive as the name of a stream.
#include "names.h"

#include <initializer_list>

namespace platform {

namespace {

bool is_separator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

wchar_t lower(wchar_t c)
{
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool starts_with_ignoring_case(std::wstring_view text, std::wstring_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[i]) != lower(prefix[i]))
            return false;
    }
    return true;
}

bool equal_ignoring_case(std::wstring_view text, std::wstring_view other)
{
    return text.size() == other.size() && starts_with_ignoring_case(text, other);
}

// "C:" at the start.
bool starts_with_drive(std::wstring_view text)
{
    return text.size() >= 2 && text[1] == L':' &&
           ((text[0] >= L'a' && text[0] <= L'z') || (text[0] >= L'A' && text[0] <= L'Z'));
}

// \\.\ and \\?\, and the same with forward slashes.
bool starts_with_device_prefix(std::wstring_view name)
{
    return name.size() >= 4 && is_separator(name[0]) && is_separator(name[1]) &&
           (name[2] == L'.' || name[2] == L'?') && is_separator(name[3]);
}

// What a name in the device namespace (what follows \\.\) is.
output_kind device_kind(std::wstring_view device_path)
{
    const std::size_t end = device_path.find_first_of(L"\\/");
    const std::wstring_view device = device_path.substr(0, end);
    if (is_dos_device_name(device))
        return output_kind::character_device;
    // A whole disk, partition or volume: \\.\PhysicalDrive0, \\.\C:.
    const bool whole = end == std::wstring_view::npos;
    if (whole && ((device.size() == 2 && starts_with_drive(device)) ||
                  starts_with_ignoring_case(device, L"PhysicalDrive") ||
                  starts_with_ignoring_case(device, L"Harddisk") ||
                  starts_with_ignoring_case(device, L"CdRom") ||
                  starts_with_ignoring_case(device, L"Volume{")))
        return output_kind::block_device;
    // Pipes, mailslots, \\?\GLOBALROOT\Device\...: none of them a file.
    return output_kind::other;
}

std::uint32_t read_16(const std::uint8_t* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8;
}

std::uint32_t read_32(const std::uint8_t* bytes)
{
    return read_16(bytes) | read_16(bytes + 2) << 16;
}

}  // namespace

bool is_dos_device_name(std::wstring_view part)
{
    // The name up to its first dot or colon, without trailing spaces: Win32
    // takes "nul.txt", "NUL " and "com1:" for the device as much as "nul".
    std::wstring_view base = part.substr(0, part.find_first_of(L".:"));
    while (!base.empty() && base.back() == L' ')
        base.remove_suffix(1);
    for (const std::wstring_view device : {L"con", L"prn", L"aux", L"nul", L"conin$", L"conout$"}) {
        if (equal_ignoring_case(base, device))
            return true;
    }
    if (base.size() != 4 ||
        !(starts_with_ignoring_case(base, L"com") || starts_with_ignoring_case(base, L"lpt")))
        return false;
    const wchar_t number = base[3];
    return (number >= L'1' && number <= L'9') || number == L'\u00B9' || number == L'\u00B2' ||
           number == L'\u00B3';
}

bool kind_from_name(std::wstring_view name, output_kind& kind)
{
    // \\?\ hands the rest to the system as it is, without the devices of
    // every folder: only a drive's path, a UNC path or a path on a volume
    // named by its GUID is a file there; the rest is the device namespace,
    // as everything after \\.\ is.
    std::wstring_view path = name;
    bool verbatim = false;
    if (name.starts_with(L"\\\\?\\")) {
        const std::wstring_view rest = name.substr(4);
        const std::size_t separator = rest.find(L'\\');
        const bool has_path = separator != std::wstring_view::npos && separator + 1 < rest.size();
        if (!has_path || !((separator == 2 && starts_with_drive(rest)) ||
                           equal_ignoring_case(rest.substr(0, separator), L"UNC") ||
                           starts_with_ignoring_case(rest, L"Volume{"))) {
            kind = device_kind(rest);
            return true;
        }
        path = starts_with_drive(rest) ? rest : rest.substr(separator);
        verbatim = true;
    } else if (starts_with_device_prefix(name)) {
        kind = device_kind(name.substr(4));
        return true;
    }
    const std::wstring_view after_drive = starts_with_drive(path) ? path.substr(2) : path;
    const std::size_t last = after_drive.find_last_of(L"\\/");
    const std::wstring_view file =
        last == std::wstring_view::npos ? after_drive : after_drive.substr(last + 1);
    if (!verbatim && is_dos_device_name(file)) {
        kind = output_kind::character_device;
        return true;
    }
    // After a drive's "C:", any ':' names a stream of a file.
    if (after_drive.find(L':') != std::wstring_view::npos) {
        kind = output_kind::stream;
        return true;
    }
    return false;
}

bool link_target_of(const std::uint8_t* data, std::size_t size, std::wstring& target,
                    bool& relative)
{
    // REPARSE_DATA_BUFFER: tag, length of what follows the 8-byte header,
    // then the offsets and lengths (in bytes) of the substitute and the
    // print name in its path buffer, which a symbolic link's flags precede.
    constexpr std::uint32_t symbolic_link_tag = 0xA000000C;
    constexpr std::uint32_t junction_tag = 0xA0000003;
    constexpr std::uint32_t relative_link = 1;
    constexpr std::size_t header = 8;
    if (size < header)
        return false;
    const std::uint32_t tag = read_32(data);
    const std::size_t end = header + read_16(data + 4);
    const std::size_t names = tag == symbolic_link_tag ? 20 : tag == junction_tag ? 16 : 0;
    if (names == 0 || end > size || end < names)
        return false;
    const std::size_t offset = read_16(data + 8);
    const std::size_t length = read_16(data + 10);
    if (length == 0 || length % 2 != 0 || names + offset + length > end)
        return false;
    // The substitute name is what the system follows; the print name is
    // only shown.
    std::wstring name(length / 2, L'\0');
    for (std::size_t i = 0; i < name.size(); ++i)
        name[i] = static_cast<wchar_t>(read_16(data + names + offset + 2 * i));
    relative = tag == symbolic_link_tag && (read_32(data + 16) & relative_link) != 0;
    if (relative) {
        target = name;
    } else if (name.starts_with(L"\\??\\")) {
        target = L"\\\\?\\" + name.substr(4);  // the same object, as Win32 names it
    } else {
        target = L"\\\\?\\GLOBALROOT" + name;  // a path of the system's own namespace
    }
    return true;
}

std::wstring plain_path(const std::wstring& path, std::size_t longest)
{
    std::wstring plain;
    if (path.starts_with(L"\\\\?\\UNC\\")) {
        plain = L"\\\\" + path.substr(8);
    } else if (path.starts_with(L"\\\\?\\") && starts_with_drive(path.substr(4)) &&
               path.size() > 6 && path[6] == L'\\') {
        plain = path.substr(4);
    } else {
        return path;
    }
    if (plain.size() > longest)
        return path;
    std::size_t start = 0;
    while (start <= plain.size()) {
        std::size_t end = plain.find(L'\\', start);
        if (end == std::wstring::npos)
            end = plain.size();
        const std::wstring_view part = std::wstring_view(plain).substr(start, end - start);
        if (!part.empty() && (part.back() == L'.' || part.back() == L' '))
            return path;
        if (end == plain.size() && is_dos_device_name(part))
            return path;
        start = end + 1;
    }
    return plain;
}

}  // namespace platform
