#include "cli/output_operand.h"

#include "cli/image_operand.h"
#include "cli/options.h"
#include "cli/report.h"
#include "platform/files.h"

namespace cli {

namespace {

const char* kind_text(platform::output_kind kind)
{
    switch (kind) {
    case platform::output_kind::folder:
        return "a folder";
    case platform::output_kind::character_device:
        return "a character device";
    case platform::output_kind::block_device:
        return "a block device";
    case platform::output_kind::fifo:
        return "a FIFO";
    case platform::output_kind::socket:
        return "a socket";
    case platform::output_kind::stream:
        return "a stream of another file";
    case platform::output_kind::other:
        return "not a regular file";
    case platform::output_kind::absent:
    case platform::output_kind::regular:
        break;
    }
    return nullptr;
}

}  // namespace

input_file image_input(const char* image)
{
    return {is_standard_input(image) ? nullptr : image, "the image"};
}

bool check_output_operand(const char* output, const char* what, std::span<const input_file> inputs,
                          std::string& target)
{
    if (output[0] == '\0') {
        report_bad_usage(program_name(), "%s's name is empty", what);
        return false;
    }
    platform::output_kind kind = platform::output_kind::absent;
    if (!platform::find_output_target(output, target, kind)) {
        target = output;
        return true;
    }
    // Renaming over any of these would replace the thing itself (a device
    // node, the FIFO a reader waits on) with a plain file.
    const char* refusal = kind_text(kind);
    // An output written over an input would destroy it: with the files named
    // on the command line, a slip of the order.
    if (refusal == nullptr && kind == platform::output_kind::regular) {
        for (const input_file& input : inputs) {
            if (input.name != nullptr && platform::same_file(target.c_str(), input.name)) {
                refusal = input.what;
                break;
            }
        }
    }
    if (refusal != nullptr)
        report_problem("refusing to write %s to %s: it is %s", what, output, refusal);
    return refusal == nullptr;
}

}  // namespace cli
