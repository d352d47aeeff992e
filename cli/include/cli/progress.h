// A progress line on standard error, for runs that take minutes (a cold
// image, an optical drive): bytes done of the total, percent, speed and
// time left, redrawn a few times a second at most. Only the calling thread
// draws it; standard output is never touched.
#pragma once

#include <cstdint>

namespace engine {
class record_file;
struct run_progress;
}  // namespace engine

namespace cli {

enum class progress_mode {
    automatic,  // shown when standard error is a terminal
    on,
    off,
};

// The pipeline's progress hook (pipeline_settings::progress).
using progress_hook = void (*)(void* context, const engine::run_progress& done);

// Starts the display for the blocks of table, where this mode shows it
// (automatic: when standard error is a terminal), and gives the hook for
// the run: show_run_progress, or null where nothing is shown, so that a run
// without the line doesn't count its blocks. prefix is what the terminal
// line holds already, left there by standard output without a line end;
// each redraw writes it again in front of the progress.
progress_hook start_progress(progress_mode mode, engine::record_file& table, const char* prefix);

// Takes how far the run has got (the bytes and blocks done so far); redraws
// when enough time has passed. Called on the calling thread when the run
// holds no records of the table in the table's own buffer: the first redraw,
// after a second, reads the table through to find the total (unless the run
// gives it), so a short run costs nothing.
void show_run_progress(void* context, const engine::run_progress& done);

// Takes the progress off the line before another line is printed there (the
// line is left holding the prefix, the cursor after it); the next advance
// draws it again.
void hide_progress();

// Ends the display. A run that completed leaves a summary line (blocks,
// bytes, time) on standard error, after the prefix's line is ended.
void end_progress(bool completed, const char* program);

}  // namespace cli
