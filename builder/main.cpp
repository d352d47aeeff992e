// quorvel: run in the folder that holds "table.dat" and "iso.dat", writes
// "final.dat". Any arguments are ignored.
#include "build_hash_table.h"
#include "console.h"
#include "interrupts.h"
#include "pipeline.h"

#include <cstdlib>

int main()
{
    install_interrupt_handlers();
    print_banner();
    const bool built = build_hash_table(hash_table_files{});
    const bool printed = flush_console();
    const int status = built && printed ? 0 : 1;
    // A worker blocked in a read (a device that never answers) must not keep
    // the process alive, nor run while exit() tears the libraries down. The
    // temporary file is gone and the console flushed by now.
    if (workers_left_running())
        std::_Exit(status);
    return status;
}
