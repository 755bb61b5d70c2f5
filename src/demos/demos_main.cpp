// Program entry: start-up, the frame loop and the orderly shutdown.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/common_thread.h"
#include "demos/demos_app.h"

int app_main() {
    // ---- start-up ----
    thread_ctx_init_current();
    Arena *app_arena = arena_create(1024, "src/demos/demos_main", 22);
    AppState *app = arena_push_struct_zero<AppState>(app_arena);
    app->arena = app_arena;

    app->headless = app_headless_from_env(getenv("QEL_PBD_NO_UI"));
    app_auto_exit_from_env(app, getenv("AUTO_EXIT_TIME"));
    app->last_frame_time = app_wall_clock();

    // ---- frame loop ----
    bool quit = false;
    while (!quit) {
        f64 now = app_wall_clock();
        app->last_frame_time = now;

        f32 dt = APP_FRAME_DT;
        bool step = !app->paused;

        if (step) app_advance_time(app, dt);
        if (app_should_exit(app)) quit = true;
        usleep(1000);
    }

    // ---- shutdown ----
    return 0;
}

int main() { return app_main(); }
