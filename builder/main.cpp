// quorvel: run in the folder that holds "table.dat" and "iso.dat", writes
// "final.dat". Any arguments are ignored.
#include "build_hash_table.h"
#include "console.h"
#include "pipeline.h"
#include "platform.h"

#include <cstdlib>
#include <new>

namespace {

// The run allocates its buffers itself and reports a failure; a small
// allocation inside the standard library can still throw when memory is
// exhausted, and that too must end as an error line, not as an abort.
bool build_or_report()
{
    try {
        return build_hash_table(hash_table_files{});
    } catch (const std::bad_alloc&) {
        report_error("Not enough memory to go on");
        return false;
    }
}

}  // namespace

int main()
{
    prepare_standard_streams();
    install_interrupt_handlers();
    print_banner();
    const bool built = build_or_report();
    const bool printed = flush_console();
    const int status = built && printed ? 0 : 1;
    // A worker blocked in a read (a device that never answers) must not keep
    // the process alive, nor run while exit() tears the libraries down. The
    // temporary file is gone and the console flushed by now.
    if (workers_left_running())
        std::_Exit(status);
    return status;
}
