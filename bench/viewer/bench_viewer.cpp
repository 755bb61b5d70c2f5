// Windowed frames of the demo on an X server (a virtual one started here when DISPLAY is
// not set): the main loop's frame body with the scene running, timed in three parts:
// the scene update (which also submits the drawing and refreshes the cloth mesh), the
// world step, and the drawing proper (frame begin, flush of all passes, buffer swap).
//
// Reports the median frame time and the drawing share per repetition; run with
// --benchmark_repetitions=N for medians across runs.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/common_thread.h"
#include "dbgdraw/dbgdraw.h"
#include "demos/demos_scene.h"
#include "draw/draw.h"
#include "draw/draw_mesh.h"
#include "input/input.h"
#include "os/gfx/x11/os_gfx_x11.h"
#include "physics/core/physics_profile.h"
#include "physics/core/physics_world.h"
#include "physics/debug/physics_debug.h"
#include "render/opengl/render_opengl_core.h"

namespace {

pid_t xvfb_pid = 0;

void stop_xvfb() {
    if (xvfb_pid > 0) {
        kill(xvfb_pid, SIGTERM);
        waitpid(xvfb_pid, nullptr, 0);
        xvfb_pid = 0;
    }
}

// Starts Xvfb on a display number it picks itself and points DISPLAY at it.
bool start_xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    xvfb_pid = fork();
    if (xvfb_pid == 0) {
        close(fds[0]);
        char fd_text[16];
        snprintf(fd_text, sizeof(fd_text), "%d", fds[1]);
        freopen("/dev/null", "w", stderr);
        execlp("Xvfb", "Xvfb", "-displayfd", fd_text, "-screen", "0", "1024x768x24", "-nolisten", "tcp",
               (char *)nullptr);
        _exit(127);
    }
    close(fds[1]);
    char number[16] = {};
    ssize_t n = read(fds[0], number, sizeof(number) - 1);
    close(fds[0]);
    if (n <= 0) return false;
    char display[24];
    snprintf(display, sizeof(display), ":%d", atoi(number));
    setenv("DISPLAY", display, 1);
    atexit(stop_xvfb);
    return true;
}

struct Viewer {
    GfxState *gfx;
    AppState *app;
    bool ok;
};

// Start-up as the program does it, once per process.
Viewer &viewer() {
    static Viewer v = [] {
        Viewer v = {};
        thread_ctx_init_current();
        if (!getenv("DISPLAY") && !start_xvfb()) return v;
        v.gfx = gfx_init();
        if (!v.gfx->display || !render_init(v.gfx->display)) return v;
        input_init();
        phys_debug_init(dbgdraw_lines, dbgdraw_points);
        Arena *arena = arena_create(1024, __FILE__, __LINE__);
        AppState *app = arena_push_struct_zero<AppState>(arena);
        app->arena = arena;
        app->window = gfx_window_open(v.gfx);
        app->surface = render_window_equip(app->window->xid);
        if (!app->surface) return v;
        gfx_window_show(v.gfx, app->window);
        SceneMeshes *m = app_scene_meshes();
        m->cloth = cloth_mesh_create(arena, SCENE_CLOTH_COLUMNS, SCENE_CLOTH_ROWS, 0);
        app->camera.fov_y = 0.7853982f;
        app->camera.aspect = 2.0f;
        app->camera.near_plane = 0.1f;
        app->camera.far_plane = 100.0f;
        app->camera.eye = Vec3{0, 4, 7};
        app->camera.target = Vec3{0, 0.3f, 0};
        camera_update_projection(&app->camera);
        camera_update_view(&app->camera);
        *app_mesh_bridge() = MeshBridge{};  // no service: publishing only counts
        dual_gripper_rect(app);
        v.app = app;
        v.ok = true;
        return v;
    }();
    return v;
}

f64 median(std::vector<f64> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void BM_WindowedFrame(benchmark::State &state) {
    FILE *log = freopen("/dev/null", "w", stderr);  // status lines
    (void)log;
    Viewer &v = viewer();
    if (!v.ok) {
        state.SkipWithError("no display or no OpenGL 3.3 context");
        return;
    }
    AppState *app = v.app;
    std::vector<f64> frame, draw, update, step;
    for (auto _ : state) {
        f64 t0 = phys_profile_now_seconds();
        u64 mark = arena_position(input_state->arena);
        gfx_poll_events(v.gfx, input_state->arena);
        input_update(input_state, v.gfx->first_event);
        arena_rewind(input_state->arena, mark);
        render_window_begin(app->surface, app->window->size);
        draw_frame_begin();
        draw_begin_pass(app->window, &app->camera, 0, 0);
        f64 t1 = phys_profile_now_seconds();
        dual_gripper_rect_update(app);
        f64 t2 = phys_profile_now_seconds();
        dbgdraw_reset();
        phys_world_step(app->world, APP_FRAME_DT);
        app->sim_time += APP_FRAME_DT;
        f64 t3 = phys_profile_now_seconds();
        draw_flush();
        render_window_end(app->surface);
        f64 t4 = phys_profile_now_seconds();
        frame.push_back(t4 - t0);
        draw.push_back((t1 - t0) + (t4 - t3));
        update.push_back(t2 - t1);
        step.push_back(t3 - t2);
    }
    f64 f = median(frame);
    state.counters["frame_ms"] = 1e3 * f;
    state.counters["draw_ms"] = 1e3 * median(draw);
    state.counters["update_ms"] = 1e3 * median(update);
    state.counters["step_ms"] = 1e3 * median(step);
    state.counters["draw_share"] = f > 0 ? median(draw) / f : 0.0;
}
BENCHMARK(BM_WindowedFrame)->Iterations(240)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
