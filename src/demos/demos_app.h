// The application record and the frame loop's pieces.
#pragma once

#include "common/common_arena.h"
#include "common/common_math.h"
#include "draw/draw_camera.h"

struct GfxWindow;
struct PhysWorld;

struct AppState {
    Arena *arena;       // the record's arena; also holds the mesh assets' CPU arrays
    GfxWindow *window;  // null when running without a display
    void *surface;      // the window's EGL surface
    i32 paused;
    i32 queued_steps_forward;  // single steps asked for while paused, taken one a frame
    i32 queued_steps_backward;
    i32 debug_pass;
    i32 scene_frozen;
    i32 headless;
    i32 auto_exit;
    f32 auto_exit_time;  // simulated seconds
    f32 sim_time;        // simulated seconds: the sum of every step's dt
    Camera camera;
    PhysWorld *world;
    f64 last_frame_time;  // wall clock of the previous frame start, seconds
    u32 solver;           // PhysSolver of every world the program builds
    u32 threads;          // threads every world the program builds steps on; 0: the cores it may use
};

#define APP_FRAME_DT (1.0f / 60.0f)

// 1 when the headless variable's first character is '1'.
i32 app_headless_from_env(const char *value);
// Sets `auto_exit` / `auto_exit_time` from the variable's text (null: unchanged). Text
// that is not a number gives 0; text after a number is ignored. Both are reported.
void app_auto_exit_from_env(AppState *app, const char *value);
// The solver order named by QEL_PBD_SOLVER: "gauss_seidel" (also unset) or "jacobi";
// any other text keeps Gauss-Seidel and says so in one line.
u32 app_solver_from_env(const char *value);
// The threads named by QEL_PBD_THREADS: a whole number from 1 to PHYS_THREADS_MAX; unset
// gives 0 (the cores the process may use), and any other text gives 0 too and says so in
// one line.
u32 app_threads_from_env(const char *value);
// The frame's pause and single-step keys (presses this frame): Space toggles the pause;
// while paused every "." and "," press queues one step forwards or backwards, and each
// frame takes one queued step, backwards first, so a slow frame loses no press. Running
// again drops what is queued. Returns whether this frame steps and sets *dt.
bool app_frame_step_keys(AppState *app, i32 space, i32 period, i32 comma, f32 *dt);
// Advances the simulated clock by one step of dt (f32 arithmetic).
void app_advance_time(AppState *app, f32 dt);
// The automatic exit test made at the end of every frame.
i32 app_should_exit(const AppState *app);
f64 app_wall_clock();

int app_main();
