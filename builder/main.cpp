// quorvel: run in the folder that holds "table.dat" and "iso.dat", writes
// "final.dat". Any arguments are ignored.
#include "build_hash_table.h"
#include "console.h"
#include "interrupts.h"

int main()
{
    install_interrupt_handlers();
    print_banner();
    const bool built = build_hash_table(hash_table_files{});
    const bool printed = flush_console();
    return built && printed ? 0 : 1;
}
