// quorvel-check: checks an image against the hash table that quorvel built
// for it. Writes no file but the mapfile it is asked for.
#include "check_hash_table.h"
#include "check_images.h"
#include "check_options.h"
#include "cli/image_operand.h"
#include "cli/program.h"
#include "cli/report.h"
#include "cli/shown_name.h"

#include <cinttypes>
#include <cstdint>

namespace {

cli::run_end check(const checker::check_options& options)
{
    if (options.images_alone)
        return {static_cast<int>(checker::check_images(options)), false};
    return {static_cast<int>(checker::check_hash_table(options)), false};
}

// Thrown from deep in a run, where no line named what was being read: the
// run's operands say it.
int out_of_memory(const checker::check_options& options)
{
    if (!options.images_alone) {
        cli::report_problem("not enough memory to go on checking %s against %s",
                            cli::shown_image_name(options.image).c_str(),
                            cli::shown_name(options.hash_table).c_str());
    } else if (options.images.size() == 1) {
        cli::report_problem("not enough memory to go on checking %s",
                            cli::shown_image_name(options.images.front()).c_str());
    } else {
        cli::report_problem("not enough memory to go on checking the %" PRIu64 " images",
                            static_cast<std::uint64_t>(options.images.size()));
    }
    return static_cast<int>(checker::check_outcome::trouble);
}

}  // namespace

int main(int argc, char** argv)
{
    // As checkers do, it may die by SIGPIPE under "| head".
    const cli::program<checker::check_options> quorvel_check{
        "quorvel-check", checker::check_help, false, checker::read_check_options,
        check,           out_of_memory};
    return cli::run_program(argc, argv, quorvel_check);
}
