// Program entry: start-up, the frame loop and the orderly shutdown.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common_thread.h"
#include "dbgdraw/dbgdraw.h"
#include "demos/demos_app.h"
#include "demos/demos_capture.h"
#include "demos/demos_fold_view.h"
#include "demos/demos_helpers.h"
#include "demos/demos_progress.h"
#include "demos/demos_scene.h"
#include "demos/demos_signals.h"
#include "draw/draw.h"
#include "draw/draw_mesh.h"
#include "input/input.h"
#include "mesh_bridge/mesh_bridge_shape_transfer.h"
#include "os/gfx/x11/os_gfx_x11.h"
#include "physics/core/physics_world.h"
#include "physics/debug/physics_debug.h"
#include "render/opengl/render_opengl_core.h"
#include "render/opengl/render_opengl_offscreen.h"

// The size gfx_window_open gives the window; pictures default to it.
#define APP_WINDOW_WIDTH 800u
#define APP_WINDOW_HEIGHT 400u

// ---- start-up helpers -----------------------------------------------------------

static void app_camera_setup(Camera *camera, const GfxWindow *window) {
    // A window that was never mapped has no size yet: use the size it was made with.
    f32 w = window ? window->size[0] : 0.0f, h = window ? window->size[1] : 0.0f;
    fold_view_camera(camera, (w > 0.0f && h > 0.0f) ? w / h : 800.0f / 400.0f);
}

// The simulation part of a frame, shared by headless and windowed frames: the scene
// update (which draws and publishes the state the previous step left), then the step.
// Returns whether the automatic exit time has been reached.
static bool app_frame_simulate(AppState *app, bool step, f32 dt) {
    if (!app->scene_frozen) dual_gripper_rect_update(app);
    if (step) {
        app_capture_step(app_capture(), app);
        dbgdraw_reset();
        phys_world_step(app->world, dt);
        app_advance_time(app, dt);
    }
    return app_should_exit(app) != 0;
}

// ---- entry ----------------------------------------------------------------------

int app_main() {
    // ---- start-up ----
    thread_ctx_init_current();
    Arena *app_arena = arena_create(1024, "src/demos/demos_main", 22);
    AppState *app = arena_push_struct_zero<AppState>(app_arena);
    app->arena = app_arena;

    // A run without a window can go on without display and renderer; a viewer cannot.
    i32 headless = app_headless_from_env(getenv("QEL_PBD_NO_UI"));
    app_signals_install();
    AppCapture *capture = app_capture();
    app_capture_configure(capture, APP_WINDOW_WIDTH, APP_WINDOW_HEIGHT);
    GfxState *gfx = gfx_init();
    if (!gfx->display) {
        const char *name = getenv("DISPLAY");
        fprintf(stderr, "Viewer unavailable: cannot open the X display %s%s%s%s\n",
                name ? "\"" : "(DISPLAY is not set)", name ? name : "", name ? "\"" : "",
                headless ? "; running without a window" : "");
        if (!headless) return 1;
    }
    RenderState *render = gfx->display ? render_init(gfx->display) : nullptr;  // reports its own failure
    if (gfx->display && !render) {
        if (!headless) return 1;
        gfx_close_display(gfx);
    }
    // Pictures of a run without a display are drawn by a context that needs none.
    if (!render && headless && app_capture_wants_pictures(capture)) render = render_init_offscreen();
    InputState *input = input_init();
    PhysDebugState *phys_debug = phys_debug_init(dbgdraw_lines, dbgdraw_points);
    // Overlay parts named in the environment start switched on, so that D shows them.
    debug_overlay_from_env(phys_debug, getenv("QEL_PBD_DEBUG_OVERLAY"));
    if (render && gfx->display) {
        app->window = gfx_window_open(gfx);
        app->surface = render_window_equip(app->window->xid);  // reports its own failure
        if (!app->surface && !headless) return 1;
    }
    app->headless = headless;
    if (!app->headless) gfx_window_show(gfx, app->window);

    app_scene_meshes()->cloth = cloth_mesh_create(app->arena, SCENE_CLOTH_COLUMNS, SCENE_CLOTH_ROWS, 0);

    app_camera_setup(&app->camera, app->window);
    app_auto_exit_from_env(app, getenv("AUTO_EXIT_TIME"));
    app->solver = app_solver_from_env(getenv("QEL_PBD_SOLVER"));
    app->threads = app_threads_from_env(getenv("QEL_PBD_THREADS"));

    // Mesh service, then the scene, which binds its cloth to the service's shirt.
    MeshBridge *bridge = app_mesh_bridge();
    bridge->hook = sbt_axis_swap_xy;
    mesh_bridge_connect(bridge, app->arena);
    dual_gripper_rect(app);
    app_capture_start(capture, app, app->headless || !app->surface, render != nullptr);

    AppProgress progress;
    f64 run_start = app_wall_clock();
    app_progress_start(&progress, isatty(STDERR_FILENO), app->auto_exit, app->auto_exit_time, run_start);
    i32 stop_signal = 0;

    // ---- frame loop ----
    while (!gfx->quit) {
        // Checked between frames: the frame that saw the signal ran to its end.
        if ((stop_signal = app_signals_stop_requested()) != 0) break;
        f64 now = app_wall_clock();
        f32 frame_dt = (f32)(now - app->last_frame_time);
        app->last_frame_time = now;

        // Events live on the input arena for this frame only.
        u64 input_mark = arena_position(input->arena);
        gfx_poll_events(gfx, input->arena);
        input_update(input, gfx->first_event);
        arena_rewind(input->arena, input_mark);

        if (!mouse_drag_update(app)) camera_control_update(app, frame_dt);

        const i32 *pressed = input->key_pressed;
        if (pressed[GFX_KEY_LETTER('R')]) {
            mouse_drag_forget(mouse_drag_state());
            app_rebuild_scene(app);
        }
        f32 dt;
        bool step = app_frame_step_keys(app, pressed[GFX_KEY_SPACE], pressed[GFX_KEY_PERIOD],
                                        pressed[GFX_KEY_COMMA], &dt);
        if (pressed[GFX_KEY_LETTER('F')] & 1) app->scene_frozen = !app->scene_frozen;
        if (pressed[GFX_KEY_LETTER('D')] & 1) app->debug_pass = !app->debug_pass;

        if (app->headless || !app->surface) {
            // Draw submissions of the update are dropped unless this frame is captured.
            app_progress_hide(&progress);
            bool picture = app_capture_picture_begin(capture, app);
            if (app_frame_simulate(app, step, dt)) gfx->quit = 1;
            if (picture) app_capture_picture_end(capture, app);
            app_progress_show(&progress, app->sim_time, app_wall_clock());
            usleep(1000);
            continue;
        }

        render_window_begin(app->surface, app->window->size);
        draw_frame_begin();
        draw_begin_pass(app->window, &app->camera, 0, 0);
        if (app_frame_simulate(app, step, dt)) gfx->quit = 1;
        if (app->debug_pass) {
            draw_begin_pass(app->window, &app->camera, 1, 0);
            dbgdraw_flush();
        }
        draw_flush();
        if (pressed[GFX_KEY_LETTER('P')]) app_capture_save_view(capture, app->window);
        render_window_end(app->surface);  // swaps buffers, which paces the loop on a display that waits
        // A display that does not wait for its refresh (a virtual one, or vsync off) would
        // let the scene run as fast as the machine steps it: wait out the rest of the
        // frame, so the window always plays the scene in real time.
        const f64 left = app->last_frame_time + (f64)APP_FRAME_DT - app_wall_clock();
        if (left > 0.0) usleep((useconds_t)(left * 1e6));
    }
    app_progress_hide(&progress);
    f64 run_wall = app_wall_clock() - run_start;
    if (stop_signal)
        fprintf(stderr, "Interrupted by %s at t=%.1f s: finishing the files and exiting\n",
                stop_signal == SIGINT ? "SIGINT" : "SIGTERM", (double)app->sim_time);
    // Files first: they are complete whatever the rest of the shutdown does.
    app_capture_finish(capture);

    // ---- shutdown ----
    phys_world_destroy(app->world);
    app->world = nullptr;
    gfx_window_close(gfx, app->window);
    app->window = nullptr;
    mesh_bridge_destroy(bridge);
    gfx_close_display(gfx);
    render_shutdown();
    gfx_shutdown(gfx);
    if (app->headless) {
        ScratchScope scratch;
        const char *files = app_capture_files_text(capture, scratch.arena());
        const u64 line_size = strlen(files) + 160;
        char *line = arena_push_array<char>(scratch.arena(), line_size);
        app_summary_format(line, line_size, capture->frame, app->sim_time, run_wall, files);
        fprintf(stderr, "%s\n", line);
    }
    return 0;
}

int main() { return app_main(); }
