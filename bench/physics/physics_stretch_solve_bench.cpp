// A 1 m cotton square hanging from two 5 cm clips at its top corners (the clipped cloth of
// tests/python/test_hold.py), stepped at 16 substeps with the stretch solved by the sweeps
// (1, 4 or 16 a substep) or by the global solve: the time per frame once it hangs. The sag
// each gives is the tests' subject; this is what it costs.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/common_thread.h"
#include "physics/build/physics_cloth.h"
#include "physics/hold/physics_pin.h"

namespace {

const f32 kDt = 1.0f / 60.0f;

struct ClippedCloth {
    PhysWorld *world;
    PhysCloth cloth;
    PhysTetherSet tethers;
};

// The clips hold every particle within 5 cm of a top corner; the holds' tethers as a pin
// from Python makes them (the global solve leaves them out).
ClippedCloth clipped_cloth(u32 cells, u32 solve, u32 iterations) {
    if (!thread_ctx_get()) thread_ctx_init_current();
    PhysWorldDesc d{};
    d.substeps = 16;
    d.damping = 0.02f;
    d.iterations = iterations;
    d.stretch_solve = solve;
    ClippedCloth c{phys_world_create(d), {}, {}};
    PhysClothMaterial m{};
    phys_cloth_material_preset("cotton", &m);
    PhysClothGridDesc g{};
    g.rows = g.columns = cells + 1;
    g.spacing = 1.0f / (f32)cells;
    g.position = {0, 1, 0};
    g.material = &m;
    phys_add_cloth_grid(&c.cloth, c.world, g);
    const u32 n = cells + 1;
    std::vector<u32> held;
    for (u32 r = 0; r < n; r++)
        for (u32 col = 0; col < n; col++) {
            const f32 x = (f32)r / (f32)cells, down = (f32)(n - 1 - col) / (f32)cells;
            if (down <= 0.05f + 1e-3f && (x <= 0.05f + 1e-3f || x >= 0.95f - 1e-3f))
                held.push_back(r * n + col);
        }
    for (u32 k : held) phys_particle_pin(c.world, c.cloth.particles[k]);
    phys_tethers_build(c.world, &c.cloth, held.data(), (u32)held.size(), &c.tethers);
    return c;
}

void BM_ClippedCotton(benchmark::State &state) {
    const u32 cells = (u32)state.range(0), solve = (u32)state.range(1), iterations = (u32)state.range(2);
    ClippedCloth c = clipped_cloth(cells, solve, iterations);
    for (int frame = 0; frame < 60; frame++) phys_world_step(c.world, kDt);  // hanging, factor made
    for (auto _ : state) phys_world_step(c.world, kDt);
    state.SetLabel(solve == PHYS_STRETCH_SOLVE_GLOBAL ? "global" : "sweeps");
    phys_tethers_clear(c.world, &c.tethers);
    phys_world_destroy(c.world);
}
// {cells, stretch solve, sweeps a substep}
BENCHMARK(BM_ClippedCotton)
    ->Args({80, PHYS_STRETCH_SOLVE_SWEEPS, 1})
    ->Args({80, PHYS_STRETCH_SOLVE_SWEEPS, 4})
    ->Args({80, PHYS_STRETCH_SOLVE_SWEEPS, 16})
    ->Args({80, PHYS_STRETCH_SOLVE_GLOBAL, 1})
    ->Args({40, PHYS_STRETCH_SOLVE_SWEEPS, 1})
    ->Args({40, PHYS_STRETCH_SOLVE_GLOBAL, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
