// Collision cost in the demo's setting: a 66 x 34 cloth lying on a table box with the
// demo's world settings, stepped at 1/60 s in 32 substeps.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/common_thread.h"
#include "physics/build/physics_build.h"
#include "physics/build/physics_cloth.h"
#include "physics/collision/physics_collision.h"
#include "physics/core/physics_state.h"
#include "physics/physics_test_util.h"  // the demo's world, table and cloth, shared with the tests

namespace {

const f32 kFrame = 1.0f / 60.0f;

struct ClothOnTable {
    PhysWorld *world;
    PhysCloth cloth;
};

// The demo's world, table and cloth (without the grippers), settled for a few frames.
ClothOnTable cloth_on_table(int settle_frames) {
    if (!thread_ctx_get()) thread_ctx_init_current();
    ClothOnTable s{};
    s.world = physics_test_demo_world();
    physics_test_demo_table(s.world, 6.0f, 3.0f);
    s.cloth = physics_test_demo_cloth(s.world, 66, 34, Vec3{0, 0.31545f, 0}, 0.4f);
    for (int f = 0; f < settle_frames; f++) phys_world_step(s.world, kFrame);
    return s;
}

u32 count_contacts(const PhysWorld *w) {
    u32 n = 0;
    for (const PhysContactNode *c = w->step.contacts; c; c = c->next) n++;
    return n;
}

// The whole step with collisions on.
void BM_ClothOnTableStep(benchmark::State &state) {
    ClothOnTable s = cloth_on_table(30);
    u64 pairs = 0, contacts = 0, steps = 0;
    for (auto _ : state) {
        phys_world_step(s.world, kFrame);
        pairs += s.world->step.neighbors.total;
        contacts += count_contacts(s.world);
        steps++;
    }
    state.counters["neighbour_pairs_per_step"] = (f64)pairs / (f64)steps;
    state.counters["contacts_last_substep"] = (f64)contacts / (f64)steps;
    phys_world_destroy(s.world);
}
BENCHMARK(BM_ClothOnTableStep)->Unit(benchmark::kMillisecond);

// The once-per-step neighbour search alone.
void BM_ClothOnTableNeighbours(benchmark::State &state) {
    ClothOnTable s = cloth_on_table(30);
    u64 mark = arena_position(s.world->frame_arena);
    for (auto _ : state) {
        arena_rewind(s.world->frame_arena, mark);
        phys_world_build_neighbors(s.world, kFrame);
        benchmark::DoNotOptimize(s.world->step.neighbors.total);
    }
    state.counters["neighbour_pairs"] = s.world->step.neighbors.total;
    phys_world_destroy(s.world);
}
BENCHMARK(BM_ClothOnTableNeighbours)->Unit(benchmark::kMillisecond);

// One substep's narrow phase and contact velocity pass, from the same saved state each
// time, times the 32 substeps of a frame: the per-frame collision cost.
void BM_ClothOnTableCollisionsPerFrame(benchmark::State &state) {
    ClothOnTable s = cloth_on_table(30);
    PhysWorld *w = s.world;
    std::vector<u8> saved(phys_world_state_bytes(w));
    phys_world_state_write(w, saved.data());
    const f32 sdt = kFrame / 32.0f;
    const f32 alpha = 1.0f / (sdt * sdt);
    const bool collide = state.range(0) != 0;
    for (auto _ : state) {
        for (int k = 0; k < 32; k++) {
            phys_world_state_read(w, saved.data());
            arena_reset(w->substep_arena);
            w->step.contacts = nullptr;
            if (!collide) continue;
            phys_world_collide_pairs(w, alpha);
            phys_world_collide_ground(w, alpha);
            phys_world_contact_velocities(w, sdt);
        }
        benchmark::DoNotOptimize(w->step.contacts);
    }
    phys_world_destroy(s.world);
}
// 0: restoring the state only (the baseline to subtract); 1: restore, the three pair
// sets, the ground and the contact velocity pass.
BENCHMARK(BM_ClothOnTableCollisionsPerFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
