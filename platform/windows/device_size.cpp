// The size of a disk or a volume on Windows, which its handle's file size
// does not give.
#include "handles.h"
#include "platform/files.h"

#include <windows.h>
#include <winioctl.h>

namespace platform {

bool device_size(const system_file& file, std::uint64_t& size)
{
    GET_LENGTH_INFORMATION length{};
    DWORD returned = 0;
    if ((DeviceIoControl(handle_of_native(file.native), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0,
                         &length, sizeof length, &returned, nullptr) == 0) ||
        length.Length.QuadPart <= 0 ||
        static_cast<std::uint64_t>(length.Length.QuadPart) <= file.start)
        return false;
    size = static_cast<std::uint64_t>(length.Length.QuadPart) - file.start;
    return true;
}

}  // namespace platform
