// The name of a file that a program is to write, looked at before anything
// is printed or opened. The file is replaced whole, by rename, so a name
// where that would replace something other than a plain file (a device, a
// FIFO, a descriptor's file that a redirect appends to, a link that can't
// be followed), one of the program's own inputs, or a file that holds
// something else than what the program writes there (an image named where
// a hash table belongs) is refused. The same look is taken again just
// before the rename, and a replacement that fails is worded here for both
// programs.
#pragma once

#include "engine/file_replacement.h"
#include "platform/files.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace cli {

// A file the program reads, which its output must never replace.
struct input_file {
    const char* name;  // as given, "-" for standard input; null where there is none
    const char* what;  // "the image"
};

// The image as an input that an output must not replace: standard input
// for "-", whatever file that is.
input_file image_input(const char* image);

// Refuses "-" where a file is read by its name (a block table, a DAT):
// "standard input can't be WHAT: ..." on standard error. Gives false when
// refused.
bool refuse_standard_input(const char* name, const char* what);

// "a FIFO", "a folder": what is at a name where a file was to be; null for
// absent and regular.
const char* output_kind_text(platform::output_kind kind);

// What a file holds, as far as its first bytes tell.
enum class content_kind { empty, hash_table, mapfile, text, data };

struct file_content {
    content_kind kind = content_kind::empty;
    std::uint64_t size = 0;  // bytes
    int error = 0;           // the system's, where it could not be read
};

// Reads what tells the file name's kind: its first bytes, the records at its
// end, a mapfile's lines past its comments. Gives false, with the system's
// error, where it can't be read.
bool look_at_content(const char* name, file_content& content);

// "a hash table of 512 records", "text of 12 bytes"...
std::string describe_content(const file_content& content);

struct output_operand {
    const char* name;  // as given
    const char* what;  // "the hash table"
    std::span<const input_file> inputs;
    // What an existing file there must hold (or be empty) to be replaced;
    // data where anything may be.
    content_kind replaces = content_kind::data;
    bool force = false;  // -f, --force: replaced whatever it holds
};

// Follows the output's symbolic links to the file that writing it
// replaces, in target, and refuses on standard error: an empty name, "-",
// a folder, a device, a FIFO, a socket, a descriptor's name, a link that
// can't be followed (with the system's reason), any of the inputs, standard
// input among them where it is the same file ("refusing to write WHAT to
// OUTPUT: it is the image"), and unless forced a file whose content is not
// what it replaces. Gives false when refused.
bool check_output_operand(const output_operand& output, std::string& target);

// The look again just before the rename (engine::commit_rules): a file
// that must hold replaces (or be empty) and came to hold something else
// since the start, a copy that tee has begun say, is not replaced. The
// words go on after the output's name: "came to hold text of 12 bytes",
// "became unreadable (REASON)". None where anything may be replaced.
std::function<std::string(const std::string& target)> content_check(content_kind replaces);

// How a program names an output whose replacement failed.
struct replaced_output {
    const char* name;  // as given
    const char* what;  // "the hash table": what is left beside a target that changed
    const char* run;   // "run", "check": "during the RUN"
    // quorvel names the step that failed, a sentence after "ERROR: "
    // ("Could not save final.dat to disk: REASON"); quorvel-check says
    // "could not write MAP: REASON" of each step.
    bool names_step = false;
};

// The line that tells why output was not replaced: a step's failure and
// the system's reason, or "NAME became a FIFO during the RUN and was not
// replaced; WHAT is left in NAME.XXXXXX" (or "came to hold ..."). Empty for
// none and for an interrupt, which each program words as it words any
// interrupt of its run.
std::string describe_replacement_failure(const engine::replacement_failure& failure,
                                         const replaced_output& output);

}  // namespace cli
