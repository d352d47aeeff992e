// What Windows paths say by their text: platform/windows/names.cpp.
#include "names.h"
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

namespace {

TEST(kind_from_name, knows_devices_and_streams_by_name_alone)
{
    struct name_case {
        // The name is judged as text; no such file or device has to exist on the machine that runs
        // the test.
        const wchar_t* name;
        bool known;
        platform::output_kind kind;
    };
    constexpr auto device = platform::output_kind::character_device;
    constexpr auto disk = platform::output_kind::block_device;
    constexpr auto stream = platform::output_kind::stream;
    constexpr auto other = platform::output_kind::other;
    constexpr auto file = platform::output_kind::regular;  // not known by name
    const name_case cases[] = {
        // The devices of every folder, with an extension, a colon, trailing
        // spaces, in any case and in any folder.
        {L"nul", true, device},
        {L"NUL", true, device},
        {L"nul.txt", true, device},
        {L"Nul .txt", true, device},
        {L"nul.tar.gz", true, device},
        {L"com1:", true, device},
        {L"con", true, device},
        {L"CONOUT$", true, device},
        {L"aux", true, device},
        {L"prn", true, device},
        {L"COM9.log", true, device},
        {L"lpt1", true, device},
        {L"lpt\u00B2", true, device},
        {L"C:nul", true, device},
        {L"dir\\aux", true, device},
        {L"C:/dir/prn.dat", true, device},
        // The device namespace.
        {L"\\\\.\\COM3", true, device},
        {L"//./nul", true, device},
        {L"\\\\.\\PhysicalDrive0", true, disk},
        {L"\\\\.\\C:", true, disk},
        {L"\\\\?\\C:", true, disk},
        {L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}", true, disk},
        {L"\\\\.\\pipe\\name", true, other},
        {L"\\\\?\\GLOBALROOT\\Device\\Null", true, other},
        {L"\\\\.\\C:\\dir\\final.dat", true, other},
        // Streams of files.
        {L"iso.dat:x", true, stream},
        {L"C:\\dir\\iso.dat:x", true, stream},
        {L"C:iso.dat::$DATA", true, stream},
        {L"\\\\server\\share\\file:s", true, stream},
        {L"\\\\?\\C:\\file:s", true, stream},
        // Files.
        {L"final.dat", false, file},
        {L"C:\\dir\\final.dat", false, file},
        {L"C:final.dat", false, file},
        {L"com10", false, file},
        {L"com0", false, file},
        {L"lpt", false, file},
        {L"nullify", false, file},
        {L"console.log", false, file},
        {L"nul\\final.dat", false, file},
        {L"\\\\?\\C:\\dir\\nul", false, file},  // \\?\ names no device of every folder
        {L"\\\\?\\UNC\\server\\share\\final.dat", false, file},
        {L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\final.dat", false, file},
        {L"\\\\server\\share\\final.dat", false, file},
    };
    for (const auto& c : cases) {
        // Starts as regular, the value the table lists for unknown names, so a name that is not
        // recognised must not leave another kind behind.
        platform::output_kind kind = file;
        EXPECT_EQ(kind_from_name(c.name, kind), c.known) << testing::PrintToString(c.name);
        EXPECT_EQ(kind, c.kind) << testing::PrintToString(c.name);
    }
}

// Reparse data as FSCTL_GET_REPARSE_POINT gives it: the substitute name,
// then the print name, in the path buffer.
std::vector<std::uint8_t> reparse_data(std::uint32_t tag, const std::wstring& substitute,
                                       const std::wstring& print, std::uint32_t flags)
{
    // Links carry a 32-bit flags field before the names and other tags here do not, which moves
    // the names by four bytes.
    const bool link = tag == 0xA000000C;
    std::vector<std::uint8_t> names;
    // Characters are stored as 16-bit units, low byte first, and the two names follow each other
    // without a NUL between them.
    for (const wchar_t c : substitute + print) {
        names.push_back(static_cast<std::uint8_t>(c & 0xFF));
        names.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    std::vector<std::uint8_t> data;
    const auto put_16 = [&](std::size_t value) {
        data.push_back(static_cast<std::uint8_t>(value & 0xFF));
        data.push_back(static_cast<std::uint8_t>(value >> 8 & 0xFF));
    };
    // The 32-bit tag goes out as two halves, low half first, which gives the same bytes as one
    // little-endian 32-bit write.
    put_16(tag & 0xFFFF);
    put_16(tag >> 16);
    // Counts the bytes after the 8-byte header: four 16-bit offsets and lengths make 8, and the
    // flags of a link make it 12, plus the names.
    put_16((link ? 12 : 8) + names.size());
    put_16(0);
    // The substitute name starts at offset 0 of the names. The print name starts where it ends, so
    // its length in bytes is written twice: as the length of the first and as the offset of the
    // second. Both count bytes, two per character.
    put_16(0);
    put_16(substitute.size() * 2);
    put_16(substitute.size() * 2);
    put_16(print.size() * 2);
    if (link) {
        // The low half of the flags; the high half is written as 0, so a flag above 0xFFFF would
        // be lost.
        put_16(flags);
        put_16(0);
    }
    data.insert(data.end(), names.begin(), names.end());
    return data;
}

TEST(link_target_of, follows_links_and_junctions_by_their_substitute_name)
{
    constexpr std::uint32_t link = 0xA000000C;
    constexpr std::uint32_t junction = 0xA0000003;
    struct link_case {
        std::vector<std::uint8_t> data;
        std::wstring target;
        bool relative;
    };
    const link_case cases[] = {
        {reparse_data(link, L"\\??\\C:\\data\\real.dat", L"C:\\data\\real.dat", 0),
         L"\\\\?\\C:\\data\\real.dat", false},
        {reparse_data(link, L"..\\data\\real.dat", L"..\\data\\real.dat", 1), L"..\\data\\real.dat",
         true},
        {reparse_data(link, L"\\??\\UNC\\server\\share\\f", L"", 0),
         L"\\\\?\\UNC\\server\\share\\f", false},
        {reparse_data(link, L"\\Device\\HarddiskVolume2\\f", L"f", 0),
         L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\f", false},
        {reparse_data(junction, L"\\??\\C:\\target", L"C:\\target", 0), L"\\\\?\\C:\\target",
         false},
    };
    for (const auto& c : cases) {
        std::wstring target;
        // Starts as the opposite of the expected value, so the check below fails unless the
        // function sets it.
        bool relative = !c.relative;
        EXPECT_TRUE(link_target_of(c.data.data(), c.data.size(), target, relative));
        EXPECT_EQ(target, c.target);
        EXPECT_EQ(relative, c.relative);
    }
}

TEST(link_target_of, refuses_other_reparse_points_and_data_cut_short)
{
    std::wstring target;
    bool relative = false;
    // A file compressed by the system (WOF): no link.
    const auto compressed = reparse_data(0x80000017, L"x", L"", 0);
    // The buffer is complete and well formed, so the tag alone is the reason to refuse it.
    EXPECT_FALSE(link_target_of(compressed.data(), compressed.size(), target, relative));
    const auto whole = reparse_data(0xA000000C, L"\\??\\C:\\data\\real.dat", L"", 0);
    // The whole is 60 bytes: 8 of header, 12 of fixed fields and 40 for the 20 characters of the
    // name. The sizes are no data, one byte short of the header, one byte short of the fixed part
    // and one byte short of the name.
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{7}, std::size_t{19}, whole.size() - 1})
        EXPECT_FALSE(link_target_of(whole.data(), size, target, relative)) << size;
    // An empty substitute name is refused even though a print name is there to fall back on.
    auto empty = reparse_data(0xA000000C, L"", L"print", 0);
    EXPECT_FALSE(link_target_of(empty.data(), empty.size(), target, relative));
    auto beyond = whole;
    // Byte 10 is the low byte of the substitute name's length. It turns 40 into 254, more than the
    // 60 bytes given, so the stored length must be checked against the real size.
    beyond[10] = 0xFE;  // a substitute name longer than the data
    EXPECT_FALSE(link_target_of(beyond.data(), beyond.size(), target, relative));
}

TEST(plain_path, drops_the_verbatim_prefix_where_the_plain_path_names_the_same_file)
{
    struct path_case {
        const wchar_t* path;
        // Equal to path where the prefix has to stay.
        const wchar_t* plain;
    };
    const path_case cases[] = {
        {L"\\\\?\\C:\\dir\\final.dat", L"C:\\dir\\final.dat"},
        {L"\\\\?\\UNC\\server\\share\\final.dat", L"\\\\server\\share\\final.dat"},
        // Win32 would drop the dot or the space, or find the device.
        {L"\\\\?\\C:\\dir\\final.", L"\\\\?\\C:\\dir\\final."},
        {L"\\\\?\\C:\\dir \\final.dat", L"\\\\?\\C:\\dir \\final.dat"},
        {L"\\\\?\\C:\\dir\\nul.txt", L"\\\\?\\C:\\dir\\nul.txt"},
        // No drive: only the verbatim form names it.
        {L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\f",
         L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\f"},
        {L"C:\\dir\\final.dat", L"C:\\dir\\final.dat"},
    };
    // The limit of 100 is above the length of these paths, so the text alone decides.
    for (const auto& c : cases)
        EXPECT_EQ(plain_path(c.path, 100), c.plain);
    const std::wstring long_path = L"\\\\?\\C:\\" + std::wstring(100, L'x');
    // The path has 107 characters, 103 without the prefix. A limit of 103 still allows the plain
    // form and 102 does not, so the limit is inclusive and applies to the plain path, not to the
    // verbatim one.
    EXPECT_EQ(plain_path(long_path, 103), long_path.substr(4));
    EXPECT_EQ(plain_path(long_path, 102), long_path);
}

}  // namespace

}  // namespace platform
