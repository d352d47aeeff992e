// Replacing a file whole or not at all, as both programs write their files:
// the new bytes go to a temporary file beside the one replaced, created
// exclusively, which takes over the old file's permissions and is synced,
// closed and renamed over it only once complete. Prints nothing: each step
// gives what failed and the system's error, and the caller words the line.
#pragma once

#include "platform/files.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace engine {

enum class replacement_step {
    none,              // nothing failed
    open_target,       // the user may not write the file replaced
    create_temporary,  // the error is the system's (EEXIST after many tries)
    set_permissions,
    write,
    sync,
    close,
    // Something other than a regular file took the target's place during
    // the run (found says what): the temporary file is kept, by the name
    // in kept_as, and nothing is renamed over that thing.
    target_changed,
    rename,
};

struct replacement_failure {
    replacement_step step = replacement_step::none;
    int error = 0;                                                // the system's
    platform::output_kind found = platform::output_kind::absent;  // target_changed
    std::string kept_as;                                          // target_changed
};

inline bool replacement_failed(const replacement_failure& failure)
{
    return failure.step != replacement_step::none;
}

struct file_replacement {
    // The file replaced: the name the user gave, or where its symbolic links
    // lead, so that the links stay.
    std::string target;
    std::string temporary_name;  // empty once nothing is left to remove
    platform::system_file file;
    std::uint64_t written = 0;       // bytes in the file
    std::uint64_t written_back = 0;  // bytes whose write-back has been started

    file_replacement() = default;
    file_replacement(const file_replacement&) = delete;
    file_replacement& operator=(const file_replacement&) = delete;
    ~file_replacement();  // removes the temporary file unless it was renamed or kept
};

// Refuses an existing target that the user may not write, as a truncating
// open would, then creates the temporary file beside it: with the mode,
// owner and group of an existing regular target, or else with what a plain
// create gives (the umask and the folder's default ACL).
replacement_failure start_replacement(const std::string& target, file_replacement& replacement);

// Appends bytes to the temporary file; a large file is sent on to the disk
// as it grows, so that the final sync has little left to wait for.
replacement_failure write_replacement(file_replacement& replacement, const std::uint8_t* data,
                                      std::size_t length);

// Syncs the temporary file to disk and closes it.
replacement_failure finish_replacement(file_replacement& replacement);

// Renames the finished file over the target: the commit. What is at the
// target is looked at again first, so that a FIFO, a device, a socket, a
// folder or a link put there since the start is never replaced by a plain
// file (target_changed); only the moment between that look and the rename
// remains.
replacement_failure commit_replacement(file_replacement& replacement);

// Gives up the replacement: the temporary file is closed and removed, and
// the target left as it is. A replacement that a write or sync failed part
// of the way is given up so, before the next try starts another.
void abandon_replacement(file_replacement& replacement);

// Gives up the replacement where the target may not be replaced after all:
// the finished temporary file stays, by the name given, and the target is
// left as it is.
std::string keep_replacement(file_replacement& replacement);

// The name of a temporary file beside target, with suffix (a dot and
// random letters) in place of its end where the whole would be longer than
// the folder allows a name to be.
std::string temporary_name_for(const std::string& target, const std::string& suffix);

}  // namespace engine
