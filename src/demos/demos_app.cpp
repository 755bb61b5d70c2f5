/*
 * Turns the text of environment variables into run settings and keeps the frame loop's pause,
 * clock and exit state. Each reader takes the text, with null for an unset variable; those for
 * solver, threads and exit time report text they cannot use on stderr and fall back. In a frame,
 * app_frame_step_keys decides whether to step and with which dt, app_advance_time adds that dt to
 * sim_time, and app_should_exit compares the sum with the stored limit.
 */
#include "demos/demos_app.h"

#include <sys/time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "physics/core/physics_world.h"

i32 app_headless_from_env(const char *value) { return (value && value[0] == '1') ? 1 : 0; }

u32 app_solver_from_env(const char *value) {
    if (!value || strcmp(value, "gauss_seidel") == 0) return PHYS_SOLVER_GAUSS_SEIDEL;
    if (strcmp(value, "jacobi") == 0) return PHYS_SOLVER_JACOBI;
    fprintf(stderr, "QEL_PBD_SOLVER: \"%s\" is neither gauss_seidel nor jacobi; using gauss_seidel\n", value);
    return PHYS_SOLVER_GAUSS_SEIDEL;
}

u32 app_threads_from_env(const char *value) {
    if (!value) return 0;
    char *end = nullptr;
    errno = 0;
    // strtol would also accept leading blanks or a sign, so text must start with a digit;
    // otherwise `end` stays null and the test below rejects it.
    const long n = value[0] >= '0' && value[0] <= '9' ? strtol(value, &end, 10) : 0;
    if (end && *end == '\0' && errno == 0 && n >= 1 && n <= (long)PHYS_THREADS_MAX) return (u32)n;
    fprintf(stderr,
            "QEL_PBD_THREADS: \"%s\" is not a whole number from 1 to %u; using the %u cores available\n",
            value, PHYS_THREADS_MAX, phys_threads_available());
    return 0;
}

void app_auto_exit_from_env(AppState *app, const char *value) {
    if (!value) return;
    app->auto_exit = 1;
    // Text that is not a number gives 0, so the program quits after its first frame; a
    // number followed by other text keeps the number. Either way one line says so, since
    // a unit such as "1.5s" or a typo would otherwise pass unnoticed.
    char *end = nullptr;
    f64 t = strtod(value, &end);
    if (end == value || std::isnan(t)) {
        fprintf(stderr, "AUTO_EXIT_TIME: \"%s\" is not a number of seconds; quitting after the first frame\n",
                value);
        t = 0.0;
    } else {
        while (*end == ' ' || *end == '\t' || *end == '\n') end++;
        if (*end) fprintf(stderr, "AUTO_EXIT_TIME: ignored \"%s\" after the number %g\n", end, t);
    }
    app->auto_exit_time = (f32)t;
}

bool app_frame_step_keys(AppState *app, i32 space, i32 period, i32 comma, f32 *dt) {
    // Only an odd number of presses toggles, so two within one frame cancel out.
    if (space & 1) app->paused = !app->paused;
    *dt = APP_FRAME_DT;
    if (!app->paused) {
        app->queued_steps_forward = app->queued_steps_backward = 0;
        return true;
    }
    app->queued_steps_forward += period;
    app->queued_steps_backward += comma;
    if (app->queued_steps_backward > 0) {
        // With two "." and one "," queued, this frame steps back and the next two step forwards.
        app->queued_steps_backward--;
        *dt = -APP_FRAME_DT;
        return true;
    }
    if (app->queued_steps_forward > 0) {
        app->queued_steps_forward--;
        return true;
    }
    return false;
}

void app_advance_time(AppState *app, f32 dt) { app->sim_time += dt; }

// Backward steps lower sim_time, so they put the exit off.
i32 app_should_exit(const AppState *app) { return app->auto_exit && app->sim_time >= app->auto_exit_time; }

f64 app_wall_clock() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (f64)tv.tv_sec + (f64)tv.tv_usec / 1e6;
}
