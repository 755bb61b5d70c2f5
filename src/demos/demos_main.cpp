// Program entry: start-up, the frame loop and the orderly shutdown.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/common_thread.h"
#include "dbgdraw/dbgdraw.h"
#include "demos/demos_app.h"
#include "demos/demos_helpers.h"
#include "demos/demos_obj.h"
#include "demos/demos_scene.h"
#include "draw/draw.h"
#include "draw/draw_mesh.h"
#include "input/input.h"
#include "mesh_bridge/mesh_bridge_shape_transfer.h"
#include "os/gfx/x11/os_gfx_x11.h"
#include "physics/physics_debug.h"
#include "physics/physics_world.h"
#include "render/opengl/render_opengl_core.h"

// ---- start-up helpers -----------------------------------------------------------

// Loads an OBJ asset into a GPU mesh. A file that fails is reported and leaves the mesh
// empty, which the draw layer skips; the other assets still load.
static void app_load_mesh(AppState *app, const char *path, GpuMesh *mesh, i32 with_gpu) {
    *mesh = GpuMesh{};
    ObjMesh obj = obj_load(app->arena, path, 0, 0);
    if (obj.error.length) {
        fprintf(stderr, "%.*s\n", (int)obj.error.length, obj.error.text);
        return;
    }
    if (!with_gpu) return;
    *mesh = gpu_mesh_create(obj.vertices, obj.vertex_count, obj.attributes, obj.indices, obj.index_count,
                            obj.primitive);
}

static void app_camera_setup(Camera *camera, const GfxWindow *window) {
    camera->fov_y = 0.7853982f;
    // A window that was never mapped has no size yet: use the size it was made with.
    f32 w = window ? window->size[0] : 0.0f, h = window ? window->size[1] : 0.0f;
    camera->aspect = (w > 0.0f && h > 0.0f) ? w / h : 800.0f / 400.0f;
    camera->near_plane = 0.1f;
    camera->far_plane = 100.0f;
    camera->eye = Vec3{0.0f, 4.0f, 7.0f};
    camera->target = Vec3{0.0f, 0.3f, 0.0f};
    camera_update_projection(camera);
    camera_update_view(camera);
}

// The simulation part of a frame, shared by headless and windowed frames: the scene
// update (which draws and publishes the state the previous step left), then the step.
// Returns whether the automatic exit time has been reached.
static bool app_frame_simulate(AppState *app, bool step, f32 dt) {
    if (!app->scene_frozen) dual_gripper_rect_update(app);
    if (step) {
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
    GfxState *gfx = gfx_init();
    if (!gfx->display) {
        const char *name = getenv("DISPLAY");
        fprintf(stderr, "Viewer unavailable: cannot open the X display %s%s%s%s\n", name ? "\"" : "(DISPLAY is not set)",
                name ? name : "", name ? "\"" : "", headless ? "; running without a window" : "");
        if (!headless) return 1;
    }
    RenderState *render = gfx->display ? render_init(gfx->display) : nullptr;  // reports its own failure
    if (gfx->display && !render) {
        if (!headless) return 1;
        gfx_close_display(gfx);
    }
    InputState *input = input_init();
    PhysDebugState *phys_debug = phys_debug_init(dbgdraw_lines, dbgdraw_points);
    // Overlay parts named in the environment start switched on, so that D shows them.
    debug_overlay_from_env(phys_debug, getenv("QEL_PBD_DEBUG_OVERLAY"));
    if (render) {
        app->window = gfx_window_open(gfx);
        app->surface = render_window_equip(app->window->xid);  // reports its own failure
        if (!app->surface && !headless) return 1;
    }
    app->headless = headless;
    if (!app->headless) gfx_window_show(gfx, app->window);

    SceneMeshes *meshes = app_scene_meshes();
    i32 with_gpu = render != nullptr;
    app_load_mesh(app, "./data/cube.obj", &meshes->cube, with_gpu);
    meshes->cloth = cloth_mesh_create(app->arena, SCENE_CLOTH_COLUMNS, SCENE_CLOTH_ROWS, with_gpu);
    app_load_mesh(app, "./data/gripper_palm.obj", &meshes->palm, with_gpu);
    app_load_mesh(app, "./data/gripper_finger.obj", &meshes->finger, with_gpu);

    app_camera_setup(&app->camera, app->window);
    app_auto_exit_from_env(app, getenv("AUTO_EXIT_TIME"));

    // Mesh service, then the scene, which binds its cloth to the service's shirt.
    MeshBridge *bridge = app_mesh_bridge();
    bridge->hook = sbt_axis_swap_xy;
    mesh_bridge_connect(bridge, app->arena);
    dual_gripper_rect(app);

    // ---- frame loop ----
    while (!gfx->quit) {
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
        if (pressed[GFX_KEY_SPACE]) app->paused = !app->paused;
        f32 dt = APP_FRAME_DT;
        bool step = !app->paused;
        if (app->paused) {
            // Single steps while paused; comma (backwards) wins over period.
            if (pressed[GFX_KEY_COMMA]) {
                dt = -APP_FRAME_DT;
                step = true;
            } else if (pressed[GFX_KEY_PERIOD]) {
                step = true;
            }
        }
        if (pressed[GFX_KEY_LETTER('F')]) app->scene_frozen = !app->scene_frozen;
        if (pressed[GFX_KEY_LETTER('D')]) app->debug_pass = !app->debug_pass;

        if (app->headless || !app->surface) {
            // Draw submissions of the update are dropped: there is no frame to draw into.
            if (app_frame_simulate(app, step, dt)) gfx->quit = 1;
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
        render_window_end(app->surface);  // swaps buffers, which paces the loop
    }

    // ---- shutdown ----
    phys_world_destroy(app->world);
    app->world = nullptr;
    gfx_window_close(gfx, app->window);
    app->window = nullptr;
    mesh_bridge_destroy(bridge);
    gfx_close_display(gfx);
    render_shutdown();
    gfx_shutdown(gfx);
    return 0;
}

int main() { return app_main(); }
