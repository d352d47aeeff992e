#include "output_file.h"

#include "console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool flush_buffer(output_file& output)
{
    if (!write_fully(output.file.fd, output.buffer.data(), output.buffered)) {
        report_error("Could not write %s: %s", output.final_name.c_str(), std::strerror(errno));
        return false;
    }
    output.buffered = 0;
    return true;
}

std::string folder_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the rename itself durable. Some file systems can't sync a folder;
// the data is already safe by then, so this is best effort.
void sync_folder(const std::string& folder)
{
    const file_descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.is_open())
        ::fsync(directory.fd);
}

}  // namespace

output_file::~output_file()
{
    // The descriptor, if still open, is closed after this by its own destructor.
    if (!temporary_name.empty())
        ::unlink(temporary_name.c_str());
}

bool create_output_file(const char* final_name, output_file& output)
{
    output.final_name = final_name;
    std::string name = output.final_name + ".XXXXXX";
    output.file.fd = ::mkstemp(name.data());  // O_EXCL with an unguessable name
    if (!output.file.is_open()) {
        report_error("Could not create a temporary file beside %s: %s", final_name,
                     std::strerror(errno));
        return false;
    }
    output.temporary_name = name;
    // mkstemp creates with 0600; give the file what a plain create would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(output.file.fd, 0666 & ~mask) != 0) {
        report_error("Could not set the permissions of the temporary file for %s: %s", final_name,
                     std::strerror(errno));
        return false;
    }
    return true;
}

bool append_hash_record(output_file& output, const hash_record& record)
{
    if (output.buffer.size() - output.buffered < record.size() && !flush_buffer(output))
        return false;
    std::copy(record.begin(), record.end(),
              output.buffer.begin() + static_cast<std::ptrdiff_t>(output.buffered));
    output.buffered += record.size();
    return true;
}

bool finish_output_file(output_file& output)
{
    const char* name = output.final_name.c_str();
    if (!flush_buffer(output))
        return false;
    if (::fsync(output.file.fd) != 0) {
        report_error("Could not save %s to disk: %s", name, std::strerror(errno));
        return false;
    }
    if (::close(output.file.release()) != 0) {
        report_error("Could not close %s: %s", name, std::strerror(errno));
        return false;
    }
    return true;
}

bool replace_with_output_file(output_file& output)
{
    const char* name = output.final_name.c_str();
    if (::rename(output.temporary_name.c_str(), name) != 0) {
        report_error("Could not replace %s: %s", name, std::strerror(errno));
        return false;
    }
    output.temporary_name.clear();
    sync_folder(folder_of(output.final_name));
    return true;
}
