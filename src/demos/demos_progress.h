// How a headless run reports itself: one progress line kept up to date in place while
// standard error is a terminal, and one summary line at the end.
#pragma once

#include "common/common_types.h"

struct AppProgress {
    i32 enabled;     // a terminal and a known end time
    i32 shown;       // the line is on the terminal now
    f32 total;       // simulated seconds to run
    f64 start_wall;  // wall clock at the first frame
    f64 last_text;   // wall clock of the last text refresh
    char text[160];
};

// Enabled only when `terminal` and the run has an end time (`total` > 0).
void app_progress_start(AppProgress *p, i32 terminal, i32 auto_exit, f32 total, f64 now);
// Takes the line off the terminal before the frame prints anything of its own.
void app_progress_hide(AppProgress *p);
// Puts the line back (its numbers refreshed four times a second).
void app_progress_show(AppProgress *p, f32 sim_time, f64 now);

// "[progress] 12.3 / 36.0 s  34%  2.10x real time  11 s left".
void app_progress_format(char *out, u64 size, f32 sim_time, f32 total, f64 wall_seconds);
// "[summary] 2161 frames, 36.0 s simulated in 17.2 s wall (2.09x real time); files: ...".
void app_summary_format(char *out, u64 size, u64 frames, f32 sim_time, f64 wall_seconds, const char *files);
