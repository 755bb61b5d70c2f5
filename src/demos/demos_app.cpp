#include "demos/demos_app.h"

#include <sys/time.h>

#include <cmath>
#include <cstdlib>

i32 app_headless_from_env(const char *value) { return (value && value[0] == '1') ? 1 : 0; }

void app_auto_exit_from_env(AppState *app, const char *value) {
    if (!value) return;
    app->auto_exit = 1;
    // Text that is not a number parses as 0, so the program quits after its first frame.
    f64 t = strtod(value, nullptr);
    if (std::isnan(t)) t = 0.0;
    app->auto_exit_time = (f32)t;
}

void app_advance_time(AppState *app, f32 dt) { app->sim_time += dt; }

i32 app_should_exit(const AppState *app) { return app->auto_exit && app->sim_time >= app->auto_exit_time; }

f64 app_wall_clock() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (f64)tv.tv_sec + (f64)tv.tv_usec / 1e6;
}
