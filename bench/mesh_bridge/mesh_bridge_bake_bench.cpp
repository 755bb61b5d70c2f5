// The bake map of a large garment: every vertex of a 1,000,000-vertex remote mesh (a
// closed tube, 1000 rings of 1000 vertices, shirt-sized) mapped to the nearest particle
// of the demo's flat 66 x 34 cloth, through the axis preset the program installs. Also
// 100,000 and 10,000 vertices, to show how the time grows with the vertex count.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/common_thread.h"
#include "mesh_bridge/mesh_bridge_shape_transfer.h"

namespace {

std::vector<f32> bench_garment(u32 rings, u32 around) {
    std::vector<f32> p;
    p.reserve(3ull * rings * around);
    for (u32 r = 0; r < rings; r++) {
        f32 z = 0.7f * (f32)r / (f32)(rings - 1);
        f32 radius = 0.25f + 0.05f * sinf(6.0f * z);
        for (u32 a = 0; a < around; a++) {
            f32 angle = 6.2831853f * (f32)a / (f32)around;
            p.insert(p.end(), {radius * cosf(angle), 0.6f * radius * sinf(angle), z});
        }
    }
    return p;
}

std::vector<f32> bench_cloth() {
    std::vector<f32> p;  // stored (x, z, y)
    for (u32 r = 0; r < 34; r++)
        for (u32 c = 0; c < 66; c++) p.insert(p.end(), {-2.0f + c * 0.0615f, r * 0.0615f, 0.3f});
    return p;
}

void BM_BakeMap(benchmark::State &state) {
    if (!thread_ctx_get()) thread_ctx_init_current();
    u32 rings = (u32)state.range(0), around = (u32)state.range(1);
    std::vector<f32> garment = bench_garment(rings, around), cloth = bench_cloth();
    u32 n = rings * around;
    RemoteMesh mesh{};
    sbt_axis_swap_xy(&mesh);
    // The bake's log lines would flood the report.
    FILE *quiet = freopen("/dev/null", "w", stderr);
    for (auto _ : state) {
        sbt_build_bake_map(&mesh, garment.data(), n, cloth.data(), (u32)cloth.size() / 3);
        benchmark::DoNotOptimize(mesh.bake_map);
    }
    if (quiet) freopen("/dev/tty", "w", stderr);
    free(mesh.bake_map);
    state.counters["vertices"] = n;
    state.counters["ns_per_vertex"] = benchmark::Counter(
        (f64)n * (f64)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_BakeMap)->Args({1000, 1000})->Args({100, 1000})->Args({100, 100})->Unit(benchmark::kMillisecond);
