#include "cli/progress.h"

#include "engine/pipeline.h"
#include "engine/record_file.h"
#include "platform/console.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>

namespace cli {

namespace {

using progress_clock = std::chrono::steady_clock;

// Long enough apart that drawing costs nothing measurable.
constexpr auto redraw_interval = std::chrono::milliseconds(200);
// A run shorter than this shows no progress, only the summary.
constexpr auto first_draw = std::chrono::seconds(1);

struct progress_state {
    bool shown = false;
    bool drawn = false;                    // the line holds progress now
    engine::record_file* table = nullptr;  // summed for the total at the first draw
    std::uint64_t total_bytes = 0;
    std::uint64_t done_bytes = 0;
    std::uint64_t done_blocks = 0;
    std::string prefix;
    progress_clock::time_point started;
    progress_clock::time_point next_draw;
    std::size_t drawn_length = 0;  // characters after the prefix
};

progress_state state;

std::string human_bytes(double bytes)
{
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    while (bytes >= 1024 && unit + 1 < std::size(units)) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string clock_time(double seconds)
{
    const auto whole = static_cast<std::uint64_t>(std::llround(seconds));
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, whole / 3600,
                      whole / 60 % 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64, whole / 60, whole % 60);
    }
    return text;
}

double seconds_since_start()
{
    return std::chrono::duration<double>(progress_clock::now() - state.started).count();
}

// A part of the progress line; a narrow terminal gives up the parts of
// the highest priority number first.
struct progress_field {
    std::string text;
    int priority;  // 0: the percentage, kept the longest
};

// The progress line, within width characters where width is not 0: fields
// are dropped, least telling first, rather than let the line wrap.
std::string progress_text(std::size_t width)
{
    const double seconds = seconds_since_start();
    const double speed = seconds > 0 ? static_cast<double>(state.done_bytes) / seconds : 0;
    progress_field fields[5];
    std::size_t count = 0;
    fields[count++] = {human_bytes(static_cast<double>(state.done_bytes)), 2};
    if (state.total_bytes > 0) {
        const double part =
            static_cast<double>(state.done_bytes) / static_cast<double>(state.total_bytes);
        char percent[16];
        std::snprintf(percent, sizeof percent, "%3.0f%%", 100 * part);
        fields[count++] = {" of " + human_bytes(static_cast<double>(state.total_bytes)), 3};
        fields[count++] = {std::string("  ") + percent, 0};
    }
    fields[count++] = {"  " + human_bytes(speed) + "/s", 4};
    if (state.total_bytes > 0 && speed > 0 && state.done_bytes < state.total_bytes) {
        fields[count++] = {
            "  " + clock_time(static_cast<double>(state.total_bytes - state.done_bytes) / speed) +
                " left",
            1};
    }
    for (int allowed = 4; allowed >= 0; --allowed) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            if (fields[i].priority <= allowed)
                text += fields[i].text;
        }
        // Without its first field, a line starts with the gap before the next.
        const std::size_t start = text.find_first_not_of(' ');
        text = start == std::string::npos ? std::string() : text.substr(start);
        if (width == 0 || text.size() <= width)
            return text;
    }
    return {};
}

// Rewrites the line: the prefix, then text, blanking what a longer line
// left behind, within width characters after the prefix (0: any).
void draw(const std::string& text, std::size_t width)
{
    const std::string shown = text.empty() || state.prefix.empty() ? text : "  " + text;
    std::string line = "\r" + state.prefix + shown;
    // After a terminal got narrower, blanking the whole of the old line
    // would wrap it.
    const std::size_t blanked =
        width == 0 ? state.drawn_length : std::min(state.drawn_length, width);
    if (shown.size() < blanked) {
        line.append(blanked - shown.size(), ' ');
        line += "\r" + state.prefix + shown;
    }
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    state.drawn_length = shown.size();
}

}  // namespace

progress_hook start_progress(progress_mode mode, engine::record_file& table, const char* prefix)
{
    state = progress_state{};
    state.shown =
        mode == progress_mode::on || (mode == progress_mode::automatic &&
                                      platform::is_terminal(platform::standard_stream::error));
    state.table = &table;
    state.prefix = prefix;
    state.started = progress_clock::now();
    state.next_draw = state.started + first_draw;
    return state.shown ? show_run_progress : nullptr;
}

void show_run_progress(void*, const engine::run_progress& done)
{
    state.done_bytes = done.bytes;
    state.done_blocks = done.records;
    if (!state.shown)
        return;
    const auto now = progress_clock::now();
    if (now < state.next_draw)
        return;
    if (done.total != 0) {
        state.total_bytes = done.total;
        state.table = nullptr;
    } else if (state.table != nullptr) {
        state.total_bytes = engine::sum_block_lengths(*state.table);
        state.table = nullptr;
    }
    state.next_draw = progress_clock::now() + redraw_interval;
    // A line as wide as the terminal wraps on some terminals: one column
    // stays free, as do the prefix and the gap after it.
    const std::size_t columns = platform::terminal_columns(platform::standard_stream::error);
    const std::size_t taken = state.prefix.size() + 1;
    const std::size_t width = columns == 0 ? 0 : columns > taken + 2 ? columns - taken : 1;
    draw(progress_text(width > 2 && !state.prefix.empty() ? width - 2 : width), width);
    state.drawn = true;
}

void hide_progress()
{
    if (!state.shown || !state.drawn)
        return;
    const std::size_t columns = platform::terminal_columns(platform::standard_stream::error);
    draw("", columns > state.prefix.size() + 1 ? columns - state.prefix.size() - 1 : 0);
    state.drawn = false;
}

void end_progress(bool completed, const char* program)
{
    if (!state.shown)
        return;
    hide_progress();
    state.shown = false;
    if (!completed)
        return;
    const double seconds = seconds_since_start();
    std::fprintf(stderr, "%s%s: %" PRIu64 " %s, %s in %.2f s\n", state.prefix.empty() ? "" : "\n",
                 program, state.done_blocks, state.done_blocks == 1 ? "block" : "blocks",
                 human_bytes(static_cast<double>(state.done_bytes)).c_str(), seconds);
    std::fflush(stderr);
}

}  // namespace cli
