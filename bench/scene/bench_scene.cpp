// The whole dual-gripper timeline, headless and without a mesh service: the main loop's
// per-frame work (scene update, then one world step of 1/60 s) for 36 simulated seconds.
//
// Reports the median wall time per frame and per simulated second, the median thread CPU
// time per frame (robust on a busy machine), and where the step's time goes by phase
// (wall time per frame). Run with --benchmark_repetitions=N for medians across runs.
//
// When the build found the limit kernel (the same cloth algorithm in tight arrays), each
// pass first runs it, so both are measured interleaved on the same machine, and reports
// `limit_ratio`: our mean time per frame over the kernel's; `limit_ratio_cpu` the same with
// our mean thread CPU time per frame, which time lost to other processes does not swell
// (the stepping thread's only: with more than one thread it leaves the workers' time out).
//
// The argument is the thread count the world steps on (the timeline's second: 1 moves the
// cloth's links by the global stretch solve). BM_ClothOnTable drops a square
// cloth of the fold's make-up onto a table (side 45: some 2k particles, 128, 256: some 65k)
// and times two seconds of it settling: wall time per frame, per particle and substep
// (`ns_per_particle_substep`), by phase, and per particle and substep against the
// kernel's (`limit_ratio_per_particle`, when a kernel ran in this process). For medians of
// interleaved runs:
//
//   bench_scene --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/common_thread.h"
#include "content/content_fold_scene.h"
#include "demos/demos_scene.h"
#include "physics/build/physics_build.h"
#include "physics/build/physics_cloth.h"
#include "physics/core/physics_profile.h"

namespace {

const f32 kTimelineEnd = 36.0f;

// Time this thread ran, so that other processes on a busy machine do not count.
f64 thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (f64)ts.tv_sec + (f64)ts.tv_nsec * 1e-9;
}

f64 median(std::vector<f64> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The kernel's runs in this process: its mean time per particle and substep, 0 for none.
const f64 kKernelParticles = 66.0 * 34.0, kKernelSubsteps = 32.0;
f64 kernel_ms_sum = 0.0;
u32 kernel_runs = 0;
f64 kernel_ns_per_particle_substep() {
    return kernel_runs ? kernel_ms_sum / kernel_runs * 1e6 / (kKernelParticles * kKernelSubsteps) : 0.0;
}

const char *kPhaseNames[PHYS_PHASE_COUNT] = {"neighbors_ms", "predict_ms", "constraints_ms", "collisions_ms",
                                             "velocities_ms"};

#ifdef CLOTHSIM_LIMIT_KERNEL
// Runs the limit kernel; its ms_per_frame, or 0 when it did not report. Its phase split
// goes to standard output.
f64 limit_kernel_ms_per_frame() {
    FILE *p = popen(CLOTHSIM_LIMIT_KERNEL, "r");
    if (!p) return 0.0;
    char line[512];
    f64 ms = 0.0;
    while (fgets(line, sizeof line, p)) {
        if (const char *m = strstr(line, "ms_per_frame=")) ms = atof(m + strlen("ms_per_frame="));
        if (strstr(line, "split ms/frame:")) printf("limit kernel %s", line);
    }
    pclose(p);
    return ms;
}
#endif

void BM_DualGripperTimeline(benchmark::State &state) {
    if (!thread_ctx_get()) thread_ctx_init_current();
    // The scene's status and state lines would dominate a terminal; keep them apart.
    FILE *log = freopen("/dev/null", "w", stderr);
    (void)log;

    std::vector<f64> frames, seconds, frames_cpu;
    f64 phase[PHYS_PHASE_COUNT] = {};
    f32 fold_distance = 0.0f;
    f64 update_total = 0.0, step_total = 0.0, kernel_total = 0.0, cpu_total = 0.0;
    for (auto _ : state) {
#ifdef CLOTHSIM_LIMIT_KERNEL
        state.PauseTiming();
        const f64 kernel_ms = limit_kernel_ms_per_frame();
        kernel_total += kernel_ms;
        if (kernel_ms > 0.0) kernel_ms_sum += kernel_ms, kernel_runs++;
        state.ResumeTiming();
#endif
        AppState app = {};
        app.headless = 1;
        app.threads = (u32)state.range(0);
        *app_mesh_bridge() = MeshBridge{};  // no server: publishing only counts
        dual_gripper_rect(&app);
        // The second argument moves the cloth's links by the global stretch solve instead.
        if (state.range(1)) app.world->settings.stretch_solve = PHYS_STRETCH_SOLVE_GLOBAL;
        phys_phase_timing_enable(app.world, true);
        phys_phase_reset(app.world);
        frames.clear();
        seconds.clear();
        frames_cpu.clear();
        f64 second = 0.0;
        u32 frame_in_second = 0;
        while (app.sim_time < kTimelineEnd) {
            f64 c0 = thread_cpu_seconds();
            f64 t0 = phys_profile_now_seconds();
            dual_gripper_rect_update(&app);
            f64 t1 = phys_profile_now_seconds();
            phys_world_step(app.world, APP_FRAME_DT);
            app.sim_time += APP_FRAME_DT;
            f64 t2 = phys_profile_now_seconds();
            frames_cpu.push_back(thread_cpu_seconds() - c0);
            cpu_total += frames_cpu.back();
            update_total += t1 - t0;
            step_total += t2 - t1;
            frames.push_back(t2 - t0);
            second += t2 - t0;
            if (++frame_in_second == 60) {
                seconds.push_back(second);
                second = 0.0;
                frame_in_second = 0;
            }
        }
        for (u32 p = 0; p < PHYS_PHASE_COUNT; ++p) phase[p] = phys_phase_seconds(app.world, p);
        fold_distance = fold_scene_fold_distance(app.world, gripper_scene());
        phys_world_destroy(app.world);
    }

    f64 n = (f64)frames.size();
    // The fold's outcome: how far the carried half ends from its mirror (m; 0 folded exactly).
    state.counters["fold_distance_mm"] = fold_distance * 1e3;
    state.counters["frames"] = n;
    state.counters["frame_median_ms"] = median(frames) * 1e3;
    state.counters["frame_cpu_median_ms"] = median(frames_cpu) * 1e3;
    const f64 cpu_mean_ms = cpu_total / (f64)state.iterations() / n * 1e3;
    state.counters["frame_cpu_mean_ms"] = cpu_mean_ms;
    state.counters["sim_second_median_ms"] = median(seconds) * 1e3;
    state.counters["update_ms"] = update_total / (f64)state.iterations() / n * 1e3;
    state.counters["step_ms"] = step_total / (f64)state.iterations() / n * 1e3;
    for (u32 p = 0; p < PHYS_PHASE_COUNT; ++p) state.counters[kPhaseNames[p]] = phase[p] / n * 1e3;
    if (kernel_total > 0.0) {
        f64 kernel_ms = kernel_total / (f64)state.iterations();
        state.counters["limit_kernel_ms"] = kernel_ms;
        state.counters["limit_ratio"] =
            (update_total + step_total) / (f64)state.iterations() / n * 1e3 / kernel_ms;
        state.counters["limit_ratio_cpu"] = cpu_mean_ms / kernel_ms;
    }
}

// A side x side cloth of the fold's spacing, radius, compliances and mass per particle,
// dropped from 5 cm onto a table wide enough to hold it flat, on `threads` threads.
void BM_ClothOnTable(benchmark::State &state) {
    if (!thread_ctx_get()) thread_ctx_init_current();
    const u32 side = (u32)state.range(0), threads = (u32)state.range(1);
    const u32 warm_frames = 30, timed_frames = 120;
    f64 wall = 0.0, phase[PHYS_PHASE_COUNT] = {};
    u32 particles = 0, substeps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        PhysWorldDesc d = fold_scene_world_desc(PhysWorldDesc{}.seed);
        d.threads = threads;
        PhysWorld *w = phys_world_create(d);
        PhysClothGridDesc cd = fold_scene_cloth_desc();
        const f32 span = cd.spacing * (f32)(side - 1);
        PhysBoxDesc table = fold_scene_table_desc();
        table.half_extents = {0.5f * span + 1.0f, 0.15f, 0.5f * span + 1.0f};
        phys_add_box(w, table);
        cd.mass *= (f32)(side * side) / (f32)(cd.rows * cd.columns);
        cd.rows = cd.columns = side;
        cd.position = {0.0f, 0.3f + 0.05f + 0.0309f, -0.5f * span};  // rows centred on x
        PhysCloth cloth{};
        phys_add_cloth_grid(&cloth, w, cd);
        particles = cloth.particle_count;
        substeps = (u32)w->settings.substeps;
        for (u32 f = 0; f < warm_frames; f++) phys_world_step(w, APP_FRAME_DT);
        phys_phase_timing_enable(w, true);
        phys_phase_reset(w);
        state.ResumeTiming();
        const f64 t0 = phys_profile_now_seconds();
        for (u32 f = 0; f < timed_frames; f++) phys_world_step(w, APP_FRAME_DT);
        wall += phys_profile_now_seconds() - t0;
        state.PauseTiming();
        for (u32 p = 0; p < PHYS_PHASE_COUNT; ++p) phase[p] += phys_phase_seconds(w, p);
        phys_world_destroy(w);
        state.ResumeTiming();
    }
    const f64 frames = (f64)timed_frames * (f64)state.iterations();
    state.counters["particles"] = particles;
    state.counters["threads"] = threads;
    state.counters["frame_ms"] = wall / frames * 1e3;
    const f64 ns = wall / (frames * particles * substeps) * 1e9;
    state.counters["ns_per_particle_substep"] = ns;
    for (u32 p = 0; p < PHYS_PHASE_COUNT; ++p) state.counters[kPhaseNames[p]] = phase[p] / frames * 1e3;
    if (kernel_ns_per_particle_substep() > 0.0)
        state.counters["limit_ratio_per_particle"] = ns / kernel_ns_per_particle_substep();
}

// One pass over the timeline is long enough to time on its own.
BENCHMARK(BM_DualGripperTimeline)
    ->ArgNames({"threads", "global"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_ClothOnTable)
    ->ArgNames({"side", "threads"})
    ->ArgsProduct({{45, 128, 256}, {1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
