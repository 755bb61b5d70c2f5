// One world step of the demo cloth's constraint set: a 66 x 34 particle grid joined by
// 12966 distance constraints (row and column stretch, both shears, row and column
// bends), 32 substeps, two corners pinned. Reports the time per step and per projection.
#include <benchmark/benchmark.h>

#include "common/common_thread.h"
#include "physics/build/physics_build.h"
#include "physics/core/physics_particle_view.h"

namespace {

const u32 kCols = 66, kRows = 34;
const f32 kSpacing = 0.01f;

struct ClothBench {
    PhysWorld *world;
    u32 constraint_count;
};

ClothBench cloth_bench_build(bool with_shapes) {
    if (!thread_ctx_get()) thread_ctx_init_current();
    PhysWorldDesc d{};
    d.substeps = 32;
    d.damping = 0.01f;
    PhysWorld *w = phys_world_create(d);
    PhysHandle *p = new PhysHandle[kCols * kRows];
    for (u32 r = 0; r < kRows; r++) {
        for (u32 c = 0; c < kCols; c++) {
            bool pinned = r == 0 && (c == 0 || c == kCols - 1);
            Vec3 pos = Vec3{c * kSpacing, 1.0f, r * kSpacing};
            if (with_shapes) {
                PhysSphereDesc s{};
                s.mass = pinned ? 0.0f : 0.001f;
                s.position = pos;
                s.radius = 0.004f;
                s.is_particle = 1;
                p[r * kCols + c] = phys_add_sphere(w, s).body;
            } else {
                PhysBody b = phys_particle_body(pos, Vec3{0, 0, 0}, pinned ? 0.0f : 1000.0f, 0.0f);
                p[r * kCols + c] = phys_body_add(w, b);
            }
        }
    }
    u32 count = 0;
    auto link = [&](u32 r0, u32 c0, u32 r1, u32 c1, f32 compliance) {
        PhysHandle a = p[r0 * kCols + c0], b = p[r1 * kCols + c1];
        f32 rest = vec3_length(vec3_sub(phys_body_view(w, b)->position, phys_body_view(w, a)->position));
        phys_add_distance(w, a, b, rest, compliance);
        count++;
    };
    // Families one after another, as a grid builder lays them out.
    for (u32 r = 0; r < kRows; r++)
        for (u32 c = 0; c + 1 < kCols; c++) link(r, c, r, c + 1, 0.0f);
    for (u32 r = 0; r + 1 < kRows; r++)
        for (u32 c = 0; c < kCols; c++) link(r, c, r + 1, c, 0.0f);
    for (u32 r = 0; r + 1 < kRows; r++)
        for (u32 c = 0; c + 1 < kCols; c++) link(r, c, r + 1, c + 1, 1e-6f);
    for (u32 r = 0; r + 1 < kRows; r++)
        for (u32 c = 0; c + 1 < kCols; c++) link(r, c + 1, r + 1, c, 1e-6f);
    for (u32 r = 0; r < kRows; r++)
        for (u32 c = 0; c + 2 < kCols; c++) link(r, c, r, c + 2, 1e-4f);
    for (u32 r = 0; r + 2 < kRows; r++)
        for (u32 c = 0; c < kCols; c++) link(r, c, r + 2, c, 1e-4f);
    delete[] p;
    return ClothBench{w, count};
}

void noop_substep(PhysWorld *, u32, u32, f32, void *) {}

void run(benchmark::State &state, bool with_shapes, bool slot_order = false) {
    ClothBench cb = cloth_bench_build(with_shapes);
    // A substep callback may edit records, so the step falls back to the plain slot pass.
    if (slot_order) phys_set_pre_substep_callback(cb.world, noop_substep, nullptr);
    if (cb.constraint_count != 12966) state.SkipWithError("constraint count");
    // Let the cloth start swinging so the loop measures real corrections.
    for (int i = 0; i < 30; i++) phys_world_step(cb.world, 1.0f / 60.0f);
    for (auto _ : state) phys_world_step(cb.world, 1.0f / 60.0f);
    state.counters["ns_per_projection"] =
        benchmark::Counter((f64)state.iterations() * cb.constraint_count * 32,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    phys_world_destroy(cb.world);
}

void BM_ClothStepConstraintsOnly(benchmark::State &state) { run(state, false); }
void BM_ClothStepWithParticleShapes(benchmark::State &state) { run(state, true); }
void BM_ClothStepSlotOrderPass(benchmark::State &state) { run(state, false, true); }

}  // namespace

BENCHMARK(BM_ClothStepConstraintsOnly)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ClothStepSlotOrderPass)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ClothStepWithParticleShapes)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
