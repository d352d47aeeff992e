// Writing "final.dat" so that it is replaced whole or not at all: records go
// through a buffer into the engine's file replacement (a temporary file
// beside final.dat, synced and renamed over it only once every record is in
// it), and its failures are told in the words cli/ gives them.
#pragma once

#include "cli/output_operand.h"
#include "engine/file_replacement.h"
#include "engine/heap_buffer.h"
#include "engine/records.h"

#include <cstddef>
#include <string>

namespace builder {

inline constexpr std::size_t output_buffer_records = 2048;

struct output_file {
    std::string final_name;  // as the user named it, for messages
    engine::file_replacement replacement;
    engine::byte_buffer buffer;  // output_buffer_records records
    std::size_t buffered = 0;
    bool target_changed = false;  // the replacement found something else at the target
};

// Refuses an existing target that the user may not write, then creates the
// temporary file beside it (see start_replacement). target is final_name,
// or the file that its symbolic links lead to, which is replaced while the
// links stay. Each of these prints the error line when it fails; after a
// failure the temporary file is removed when the output_file goes out of
// scope.
bool create_output_file(const char* final_name, const std::string& target, output_file& output);

bool append_hash_record(output_file& output, const engine::hash_record& record);
// Writes what is buffered and commits the file (engine::commit_replacement):
// synced, closed and, unless an interrupt has come, renamed over the target,
// from then on final_name. Where the target holds a file now that is
// neither empty nor what replaces allows (put there during the run), it is
// not replaced, and the finished file is kept beside it.
bool commit_output_file(output_file& output, cli::content_kind replaces);

}  // namespace builder
