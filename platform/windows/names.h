// What a Windows path says by its text alone, before anything is opened:
// the devices that every folder holds, streams of files, the reparse data
// of a link and the plain form of a final path. No system header, so that
// the unit tests can include it.
#pragma once

#include "platform/files.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Whether one part of a path is a device that Win32 finds in every folder:
// nul, con, prn, aux, com1 to com9, lpt1 to lpt9 (and com¹ to com³, lpt¹
// to lpt³), conin$, conout$, in any case and also with an extension, a
// colon or trailing spaces ("nul.txt", "com1:", "NUL ").
bool is_dos_device_name(std::wstring_view part);

// Where the name alone says what it leads to, gives true with kind: a
// device (a device's name, \\.\ and the rest of the device namespace), or
// a stream of a file (a ':' other than a drive's, "iso.dat:x").
bool kind_from_name(std::wstring_view name, output_kind& kind);

// The name that the reparse data of a symbolic link or a junction (what
// FSCTL_GET_REPARSE_POINT gives) leads to, as the system follows it:
// relative to the link's folder where relative is set. False for any other
// kind of reparse point and for data cut short.
bool link_target_of(const std::uint8_t* data, std::size_t size, std::wstring& target,
                    bool& relative);

// A path in its \\?\ form (\\?\C:\dir\file, \\?\UNC\server\share\file) as a
// user writes it (C:\dir\file, \\server\share\file), where that names the
// same file: it is no longer than longest and no part of it is one that
// the plain form changes (a trailing dot or space, a device's name).
// Anything else comes back as it is.
std::wstring plain_path(const std::wstring& path, std::size_t longest);

}  // namespace platform
