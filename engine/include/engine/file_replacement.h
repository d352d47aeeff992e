// Replacing a file whole or not at all, as both programs write their files:
// the new bytes go to a temporary file beside the one replaced, created
// exclusively, which takes over the old file's permissions and is synced,
// closed and renamed over it only once complete. Prints nothing: each step
// gives what failed and the system's error, and the caller words the line.
#pragma once

#include "platform/files.h"

#include <cstddef>
#include <cstdint>
#include <functional>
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
    // the run (found says what), or a regular file there failed the content
    // check (found_content says why): the temporary file is kept, by the
    // name in kept_as, and nothing is renamed over the target.
    target_changed,
    rename,
    // An interrupt cut a step short, or came before the rename of a
    // replacement that it stops (commit_rules): the target is as it was.
    interrupted,
};

struct replacement_failure {
    replacement_step step = replacement_step::none;
    int error = 0;                                                // the system's
    platform::output_kind found = platform::output_kind::absent;  // target_changed
    std::string found_content;  // target_changed of a regular file, in the check's words
    std::string kept_as;        // target_changed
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

// What the commit asks before the rename, by the caller's rules: the
// engine judges no file's content.
struct commit_rules {
    // An interrupt that has come by the rename keeps the target as it was
    // (interrupted): a run the user stops replaces nothing. Off for a file
    // written because of the interrupt (the mapfile of a check cut short).
    bool interrupt_keeps_target = true;
    // Asked of a regular file at the target just before the rename: why it
    // may not be replaced (found_content, "came to hold text of 12 bytes"),
    // or empty where it may. Without it any regular file is replaced.
    std::function<std::string(const std::string& target)> check_content;
};

// The commit of a replacement whose bytes are all written: syncs the
// temporary file to disk and closes it, then, unless an interrupt stops it
// (rules), looks at the target again and renames the file over it. A FIFO,
// a device, a socket, a folder or a link put there since the start is never
// replaced by a plain file, nor a file that fails rules.check_content
// (target_changed, the temporary file kept); only the moment between that
// look and the rename remains. On any other failure the temporary file is
// removed. Syncing can take a while: an interrupt up to the rename counts,
// and from the rename on the replacement has succeeded, whatever arrives.
replacement_failure commit_replacement(file_replacement& replacement, const commit_rules& rules);

// Gives up the replacement: the temporary file is closed and removed, and
// the target left as it is. A replacement that a write or sync failed part
// of the way is given up so, before the next try starts another.
void abandon_replacement(file_replacement& replacement);

// The name of a temporary file beside target, with suffix (a dot and
// random letters) in place of its end where the whole would be longer than
// the folder allows a name to be.
std::string temporary_name_for(const std::string& target, const std::string& suffix);

}  // namespace engine
