#include "cli/program.h"

#include "cli/image_operand.h"
#include "cli/report.h"
#include "engine/image_digests.h"
#include "engine/pipeline.h"
#include "engine/sha1.h"
#include "platform/console.h"
#include "platform/interrupts.h"
#include "quorvel_version.h"

#include <cstdio>
#include <cstdlib>

namespace cli {

char** start_program(int& argc, char** argv, const char* name)
{
    set_program_name(name);
    platform::prepare_standard_streams();
    // File names as UTF-8, whatever the system hands over.
    return platform::utf8_arguments(argc, argv);
}

void print_help(const char* name, const help_text& help)
{
    std::printf("Usage: %s [OPTION]... %s\n%s\n", name, help.operands, help.description);
    print_options(help.options);
    std::printf("\n%s %s.\n", help.exit_statuses, platform::interrupted_run_ending());
}

void print_version(const char* name)
{
    // PROGRAM (PACKAGE) VERSION, for both; then the blocks' SHA-1 library
    // and the whole image's digests', which need not be the same.
    std::printf("%s (quorvel) %s\nSHA-1: %s\nImage digests: %s\n", name, QUORVEL_VERSION,
                engine::describe_sha1_library().c_str(),
                engine::describe_image_digest_libraries().c_str());
}

int printed_status()
{
    return flush_standard_output() ? 0 : 2;
}

int bad_usage_status(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (is_standard_input(argv[i])) {
            drain_standard_input();
            break;
        }
    }
    return 2;
}

int finish_program(const run_end& end)
{
    // The temporary file is gone and standard output flushed by now: an
    // interrupted run ends by its signal, as shells expect. Once its result
    // is in place, the run has succeeded, whatever came since.
    if (!end.committed)
        platform::end_by_interrupt();
    // A worker blocked in a read (a device that never answers) must not keep
    // the process alive, nor run while exit() tears the libraries down.
    if (engine::workers_left_running())
        std::_Exit(end.status);
    return end.status;
}

}  // namespace cli
