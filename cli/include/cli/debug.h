// --debug: how a run goes about its work, on standard error, one
// "PROGRAM: debug: ..." line each, whatever -q says: the SHA-1 library
// before the run, and after it the read path the run took and why, the
// order of its records and its hashing threads.
#pragma once

#include "cli/options.h"
#include "engine/pipeline.h"

namespace cli {

void report_debug_start(const common_settings& settings);
void report_debug_run(const common_settings& settings, const engine::pipeline_result& result);

}  // namespace cli
