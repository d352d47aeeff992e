// Writing "final.dat" so that it is replaced whole or not at all: records go
// through a buffer into a new temporary file beside it, which is synced and
// renamed over final.dat only once every record is in it.
#pragma once

#include "heap_buffer.h"
#include "platform.h"
#include "records.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace builder {

inline constexpr std::size_t output_buffer_records = 2048;

struct output_file {
    std::string final_name;      // as the user named it, for messages
    std::string target_name;     // the file replaced: final_name, or where its links lead
    std::string temporary_name;  // empty once nothing is left to remove
    system_file file;
    byte_buffer buffer;  // output_buffer_records records
    std::size_t buffered = 0;
    std::uint64_t written = 0;       // bytes in the file
    std::uint64_t written_back = 0;  // bytes whose write-back has been started

    output_file() = default;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    ~output_file();  // removes the temporary file unless it was committed
};

// Refuses an existing target that the user may not write, then creates the
// temporary file beside it: with the mode, owner and group of an existing
// regular target, or else with what a plain create gives (the umask and the
// folder's default ACL). target is final_name, or the file that its
// symbolic links lead to, which is replaced while the links stay. Each of
// these prints the error line when it fails; after a failure the temporary
// file is removed when the output_file goes out of scope.
bool create_output_file(const char* final_name, const std::string& target, output_file& output);

// The name of a temporary file beside target, with suffix (a dot and
// random letters) in place of its end where the whole would be longer than
// the folder allows a name to be.
std::string temporary_name_for(const std::string& target, const std::string& suffix);
bool append_hash_record(output_file& output, const hash_record& record);
// Writes what is buffered, syncs the file to disk and closes it.
bool finish_output_file(output_file& output);
// Renames the finished file over the target: from here on it is final_name.
bool replace_with_output_file(output_file& output);

}  // namespace builder
