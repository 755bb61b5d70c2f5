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
// our mean thread CPU time per frame, which time lost to other processes does not swell.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/common_thread.h"
#include "demos/demos_scene.h"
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
    f64 update_total = 0.0, step_total = 0.0, kernel_total = 0.0, cpu_total = 0.0;
    for (auto _ : state) {
#ifdef CLOTHSIM_LIMIT_KERNEL
        state.PauseTiming();
        kernel_total += limit_kernel_ms_per_frame();
        state.ResumeTiming();
#endif
        AppState app = {};
        app.headless = 1;
        *app_mesh_bridge() = MeshBridge{};  // no server: publishing only counts
        dual_gripper_rect(&app);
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
        phys_world_destroy(app.world);
    }

    f64 n = (f64)frames.size();
    state.counters["frames"] = n;
    state.counters["frame_median_ms"] = median(frames) * 1e3;
    state.counters["frame_cpu_median_ms"] = median(frames_cpu) * 1e3;
    const f64 cpu_mean_ms = cpu_total / (f64)state.iterations() / n * 1e3;
    state.counters["frame_cpu_mean_ms"] = cpu_mean_ms;
    state.counters["sim_second_median_ms"] = median(seconds) * 1e3;
    state.counters["update_ms"] = update_total / (f64)state.iterations() / n * 1e3;
    state.counters["step_ms"] = step_total / (f64)state.iterations() / n * 1e3;
    const char *names[PHYS_PHASE_COUNT] = {"neighbors_ms", "predict_ms", "constraints_ms", "collisions_ms",
                                           "velocities_ms"};
    for (u32 p = 0; p < PHYS_PHASE_COUNT; ++p) state.counters[names[p]] = phase[p] / n * 1e3;
    if (kernel_total > 0.0) {
        f64 kernel_ms = kernel_total / (f64)state.iterations();
        state.counters["limit_kernel_ms"] = kernel_ms;
        state.counters["limit_ratio"] =
            (update_total + step_total) / (f64)state.iterations() / n * 1e3 / kernel_ms;
        state.counters["limit_ratio_cpu"] = cpu_mean_ms / kernel_ms;
    }
}

// One pass over the timeline is long enough to time on its own.
BENCHMARK(BM_DualGripperTimeline)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
