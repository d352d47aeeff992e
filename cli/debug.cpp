/*
 * Writes a run's debug lines when the settings ask for them: one call before the run names the
 * SHA-1 library, and a second after it takes the pipeline's result and tells how the image was
 * read and hashed. Both print through report_problem, since report_note is dropped under quiet.
 */
#include "cli/debug.h"

#include "cli/report.h"
#include "engine/sha1.h"
#include "platform/cpus.h"

#include <string>

namespace cli {

void report_debug_start(const common_settings& settings)
{
    if (!settings.debug)
        return;
    report_problem("debug: SHA-1: %s", engine::describe_sha1_library().c_str());
}

void report_debug_run(const common_settings& settings, const engine::pipeline_result& result)
{
    // An empty read path ends the report before the thread and digest lines too. The pointer is
    // followed, so it must not be null.
    if (!settings.debug || *result.read_path == '\0')
        return;
    report_problem("debug: read path: %s, as %s", result.read_path, result.read_path_reason);
    report_problem("debug: records: %s", result.sorted_by_offset
                                             ? "sorted by their blocks' offsets, then handed over "
                                               "in table order"
                                             : "in table order");
    // Jobs of 0 stands for one thread per usable CPU, so the limit is looked up here. With jobs 4
    // and 2 workers the line ends "2 workers, of 4 asked for".
    const unsigned most = settings.jobs != 0 ? settings.jobs : platform::usable_cpu_count();
    const char* most_is = settings.jobs != 0 ? "asked for" : "usable CPUs";
    if (result.worker_threads == 0) {
        report_problem("debug: hashing threads: the main thread alone, of %u %s", most, most_is);
    } else {
        report_problem("debug: hashing threads: %u workers, of %u %s", result.worker_threads, most,
                       most_is);
    }
    if (result.digests.asked == 0)
        return;
    std::string names;
    for (const engine::image_digest_kind& kind : engine::image_digest_kinds) {
        // The names follow the table's order, not the order they were asked in.
        if ((result.digests.asked & kind.bit) == 0)
            continue;
        if (!names.empty())
            names += ',';
        names += kind.name;
    }
    if (result.digests.threads == 0) {
        report_problem("debug: whole-image digests: %s, on the main thread", names.c_str());
    } else if (result.digests.threads == 1) {
        report_problem("debug: whole-image digests: %s, on a thread of its own", names.c_str());
    } else {
        report_problem("debug: whole-image digests: %s, on %u threads of their own", names.c_str(),
                       result.digests.threads);
    }
}

}  // namespace cli
