// What capturing costs a headless run, on the offscreen context (Mesa's software renderer
// on a machine without a GPU): one captured picture in its parts (the scene update with
// its drawing kept, the passes drawn and finished, the read-back, the PNG) against the
// same update with the drawing dropped; and one recorded frame (gather + HDF5 append).
//
// The scene is first run 15 s into the fold, so the cloth is crumpled and lifted.
// Reports medians per repetition; run with --benchmark_repetitions=N for more.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture/capture_png.h"
#include "capture/capture_record.h"
#include "common/common_thread.h"
#include "dbgdraw/dbgdraw.h"
#include "demos/demos_capture.h"
#include "demos/demos_scene.h"
#include "draw/draw.h"
#include "draw/draw_mesh.h"
#include "physics/core/physics_profile.h"
#include "physics/core/physics_world.h"
#include "physics/debug/physics_debug.h"
#include "render/opengl/render_opengl_offscreen.h"
#include "render/opengl/render_opengl_procs.h"

namespace {

struct Bench {
    AppState *app;
    RenderTarget target;
    GfxWindow view;
    std::vector<u8> pixels;
    std::string dir;
    bool ok;
};

Bench &bench() {
    static Bench b = [] {
        Bench b = {};
        thread_ctx_init_current();
        if (!render_init_offscreen()) return b;
        phys_debug_init(dbgdraw_lines, dbgdraw_points);
        Arena *arena = arena_create(1024, __FILE__, __LINE__);
        AppState *app = arena_push_struct_zero<AppState>(arena);
        app->arena = arena;
        SceneMeshes *m = app_scene_meshes();
        m->cloth = cloth_mesh_create(arena, SCENE_CLOTH_COLUMNS, SCENE_CLOTH_ROWS, 0);
        app->camera = Camera{0.7853982f, 2.0f, 0.1f, 100.0f, Vec3{0, 4, 7}, Vec3{0, 0.3f, 0}, {}, {}, {}, {}};
        camera_update_projection(&app->camera);
        camera_update_view(&app->camera);
        *app_mesh_bridge() = MeshBridge{};
        dual_gripper_rect(app);
        for (int i = 0; i < 900; i++) {
            dual_gripper_rect_update(app);
            phys_world_step(app->world, APP_FRAME_DT);
            app->sim_time += APP_FRAME_DT;
        }
        if (!render_target_create(&b.target, 800, 400, 2)) return b;
        b.view.size[0] = 800;
        b.view.size[1] = 400;
        b.pixels.resize(800 * 400 * 3);
        char pattern[] = "/tmp/bench_capture_XXXXXX";
        b.dir = mkdtemp(pattern);
        b.app = app;
        b.ok = true;
        return b;
    }();
    return b;
}

f64 median(std::vector<f64> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void quiet() {
    FILE *log = freopen("/dev/null", "w", stderr);  // status lines
    (void)log;
}

// The update as an uncaptured headless frame runs it: the draw layer drops everything.
void BM_UpdateNotCaptured(benchmark::State &state) {
    quiet();
    Bench &b = bench();
    if (!b.ok) return state.SkipWithError("no offscreen OpenGL 3.3 context");
    std::vector<f64> update;
    for (auto _ : state) {
        f64 t0 = phys_profile_now_seconds();
        dual_gripper_rect_update(b.app);
        update.push_back(phys_profile_now_seconds() - t0);
    }
    state.counters["update_ms"] = 1e3 * median(update);
}
BENCHMARK(BM_UpdateNotCaptured)->Iterations(120)->Unit(benchmark::kMillisecond);

void BM_CapturedPicture(benchmark::State &state) {
    quiet();
    Bench &b = bench();
    if (!b.ok) return state.SkipWithError("no offscreen OpenGL 3.3 context");
    AppState *app = b.app;
    std::vector<f64> total, update, render, read, png;
    u64 frame = 0;
    for (auto _ : state) {
        f64 t0 = phys_profile_now_seconds();
        draw_frame_begin();
        render_target_begin(&b.target);
        GfxWindow *window = app->window;
        app->window = &b.view;
        draw_begin_pass(app->window, &app->camera, 0, 0);
        dual_gripper_rect_update(app);
        app->window = window;
        f64 t1 = phys_profile_now_seconds();
        draw_flush();
        gl.Finish();  // the software renderer draws when asked to finish or read
        f64 t2 = phys_profile_now_seconds();
        render_target_read(&b.target, b.pixels.data());
        f64 t3 = phys_profile_now_seconds();
        char path[512], error[160];
        snprintf(path, sizeof path, "%s/frame_%06llu.png", b.dir.c_str(), (unsigned long long)frame++);
        capture_png_write(path, b.pixels.data(), 800, 400, error, sizeof error);
        f64 t4 = phys_profile_now_seconds();
        total.push_back(t4 - t0);
        update.push_back(t1 - t0);
        render.push_back(t2 - t1);
        read.push_back(t3 - t2);
        png.push_back(t4 - t3);
    }
    draw_state = nullptr;  // later benchmarks run uncaptured updates
    state.counters["picture_ms"] = 1e3 * median(total);
    state.counters["update_ms"] = 1e3 * median(update);
    state.counters["render_ms"] = 1e3 * median(render);
    state.counters["read_ms"] = 1e3 * median(read);
    state.counters["png_ms"] = 1e3 * median(png);
}
BENCHMARK(BM_CapturedPicture)->Iterations(60)->Unit(benchmark::kMillisecond);

void BM_RecordedFrame(benchmark::State &state) {
    quiet();
    Bench &b = bench();
    if (!b.ok) return state.SkipWithError("no offscreen OpenGL 3.3 context");
    setenv("QEL_PBD_RECORD", (b.dir + "/bench.h5").c_str(), 1);
    AppCapture *cap = app_capture();
    app_capture_configure(cap, 800, 400);
    app_capture_start(cap, b.app, 0, 0);
    std::vector<f64> record;
    for (auto _ : state) {
        f64 t0 = phys_profile_now_seconds();
        app_capture_step(cap, b.app);
        record.push_back(phys_profile_now_seconds() - t0);
    }
    app_capture_finish(cap);
    state.counters["record_ms"] = 1e3 * median(record);
}
BENCHMARK(BM_RecordedFrame)->Iterations(600)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
