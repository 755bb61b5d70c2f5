// Progress and summary lines.
#include "demos/demos_progress.h"

#include <cstdio>
#include <cstring>

// Reports a run on standard error as a single line that is rewritten in place. app_progress_start
// must come first, because it sets the total, the start time and the enabled flag that the others
// read. After that app_progress_show prints the cached text and app_progress_hide erases it, so a
// caller can print its own output between the two.
#define APP_PROGRESS_REFRESH 0.25  // wall seconds between refreshed numbers

void app_progress_format(char *out, u64 size, f32 sim_time, f32 total, f64 wall_seconds) {
    f64 done = total > 0.0f ? (f64)sim_time / (f64)total : 0.0;
    if (done < 0.0) done = 0.0;
    if (done > 1.0) done = 1.0;
    // Until a little simulated time has passed, the rate says nothing.
    if (wall_seconds <= 0.0 || sim_time <= 0.0f) {
        snprintf(out, size, "[progress] %.1f / %.1f s  %3.0f%%", (double)sim_time, (double)total,
                 done * 100.0);
        return;
    }
    f64 factor = (f64)sim_time / wall_seconds;
    // Simulated seconds left divided by the rate: 12 of 36 s after 6 s of wall time is a factor of
    // 2, so 24 / 2 = 12 s left.
    f64 left = ((f64)total - (f64)sim_time) / factor;
    if (left < 0.0) left = 0.0;
    snprintf(out, size, "[progress] %.1f / %.1f s  %3.0f%%  %.2fx real time  %.0f s left", (double)sim_time,
             (double)total, done * 100.0, factor, left);
}

void app_summary_format(char *out, u64 size, u64 frames, f32 sim_time, f64 wall_seconds, const char *files) {
    f64 factor = wall_seconds > 0.0 ? (f64)sim_time / wall_seconds : 0.0;
    snprintf(out, size, "[summary] %llu frames, %.1f s simulated in %.1f s wall (%.2fx real time); files: %s",
             (unsigned long long)frames, (double)sim_time, wall_seconds, factor, files);
}

void app_progress_start(AppProgress *p, i32 terminal, i32 auto_exit, f32 total, f64 now) {
    *p = AppProgress{};
    p->enabled = terminal && auto_exit && total > 0.0f;
    p->total = total;
    p->start_wall = now;
    // A negative time means no text exists yet, so the first show formats at once.
    p->last_text = -1.0;
}

void app_progress_hide(AppProgress *p) {
    if (!p->shown) return;
    // The text ends without a newline, so the cursor is still on its line: return to column 0,
    // then clear to the end.
    fputs("\r\033[K", stderr);
    p->shown = 0;
}

void app_progress_show(AppProgress *p, f32 sim_time, f64 now) {
    if (!p->enabled) return;
    if (p->last_text < 0.0 || now - p->last_text >= APP_PROGRESS_REFRESH) {
        app_progress_format(p->text, sizeof p->text, sim_time, p->total, now - p->start_wall);
        p->last_text = now;
    }
    fputs(p->text, stderr);
    p->shown = 1;
}
