// A step's results do not depend on the threads it runs on: a cloth draped over a box
// with a second cloth falling onto it (self-collision between the sheets and within the
// fold of each) ends bit for bit the same on 1, 2, 3 and 8 threads, whichever way the
// neighbour lists are made.
#include <gtest/gtest.h>

#include <cmath>

#include "physics_test_util.h"

namespace {

constexpr f32 kDt = 1.0f / 60.0f;
constexpr f32 kRadius = 0.0309f;  // the scene cloth's particle radius

// FNV-1a over the raw bytes of every body's pose and motion, in slot order.
u64 state_hash(const PhysWorld *w) {
    u64 h = 1469598103934665603ull;
    const PhysBody *bodies = (const PhysBody *)w->bodies.items;
    for (u32 i = 0; i < w->bodies.count; ++i) {
        const PhysBody &b = bodies[i];
        const f32 v[10] = {b.position.x, b.position.y,    b.position.z,    b.velocity.x,    b.velocity.y,
                           b.velocity.z, b.orientation.x, b.orientation.y, b.orientation.z, b.orientation.w};
        const u8 *bytes = (const u8 *)v;
        for (size_t k = 0; k < sizeof v; ++k) h = (h ^ bytes[k]) * 1099511628211ull;
    }
    return h;
}

struct DrapeRun {
    u64 hash;
    f32 closest_between_sheets;
    f32 lowest;
    u32 skin_builds;  // builds that made lists with a skin
};

// Two 20 x 20 cloths of the scene's spacing (rows centred on x, columns from the corner's z),
// one above the other, dropped onto a box
// narrower than them: their edges hang down past its sides, the upper lands on the lower.
DrapeRun drape(u32 threads, bool speed_limit) {
    PhysWorldDesc d = fold_scene_world_desc(PhysWorldDesc{}.seed);
    d.threads = threads;
    if (!speed_limit) d.speed_limit_length = 0.0f;
    PhysWorld *w = phys_world_create(d);
    PhysBoxDesc box = fold_scene_table_desc();
    box.half_extents = {0.3f, 0.15f, 0.3f};
    phys_add_box(w, box);
    const u32 side = 20;
    const f32 span = 0.0618f * (f32)(side - 1);
    const f32 mass = 0.4f * (f32)(side * side) / (66.0f * 34.0f);
    PhysCloth lower = physics_test_demo_cloth(w, side, side, Vec3{0.0f, 0.45f, -0.5f * span}, mass);
    PhysCloth upper = physics_test_demo_cloth(w, side, side, Vec3{0.05f * span, 0.65f, -0.55f * span}, mass);
    DrapeRun run{};
    for (int frame = 0; frame < 150; frame++) {
        phys_world_step(w, kDt);
        run.skin_builds += w->step.neighbor_skin > 0.0f ? 1u : 0u;
    }
    run.hash = state_hash(w);
    run.closest_between_sheets = INFINITY;
    run.lowest = INFINITY;
    for (u32 i = 0; i < lower.particle_count; i++) {
        const Vec3 a = phys_body_get(w, lower.particles[i])->position;
        run.lowest = fminf(run.lowest, a.y);
        for (u32 j = 0; j < upper.particle_count; j++)
            run.closest_between_sheets =
                fminf(run.closest_between_sheets,
                      vec3_length(vec3_sub(a, phys_body_get(w, upper.particles[j])->position)));
    }
    phys_world_destroy(w);
    return run;
}

}  // namespace

TEST(PhysThreadsScene, DrapeWithSelfCollisionIsTheSameOnEveryThreadCount) {
    physics_test_thread_ctx();
    for (bool speed_limit : {true, false}) {
        SCOPED_TRACE(speed_limit ? "lists of the speed limit's reach" : "lists with a skin");
        const DrapeRun one = drape(1, speed_limit);
        // The run is the one meant: the edges hang past the box's sides (its top at 0.3),
        // and the sheets met and were held apart, two touching spheres 2r apart less the
        // solver's slack of a few millimetres.
        EXPECT_LT(one.lowest, 0.3f - 0.1f) << "the lower cloth drapes over the box's edges";
        EXPECT_GT(one.closest_between_sheets, 2.0f * kRadius - 0.006f);
        EXPECT_LT(one.closest_between_sheets, 2.0f * kRadius + 0.01f) << "the upper cloth lies on the lower";
        if (!speed_limit) {
            EXPECT_GT(one.skin_builds, 0u) << "the lists were made with a skin";
        }
        for (u32 threads : {2u, 3u, 8u})
            EXPECT_EQ(drape(threads, speed_limit).hash, one.hash) << "threads " << threads;
    }
}

// A cloth large enough (130 x 130) that the per-body passes split into chunks as well,
// dropped 5 cm onto a table: after 0.3 s (it falls the 5 cm in 0.1 s) it lies on the
// table top, held by it, and ends bit for bit the same on every thread count.
TEST(PhysThreadsScene, LargeClothOnATableIsTheSameOnEveryThreadCount) {
    physics_test_thread_ctx();
    auto run = [](u32 threads, f32 *lowest) {
        PhysWorldDesc d = fold_scene_world_desc(PhysWorldDesc{}.seed);
        d.threads = threads;
        PhysWorld *w = phys_world_create(d);
        const u32 side = 130;
        const f32 span = 0.0618f * (f32)(side - 1);
        PhysBoxDesc table = fold_scene_table_desc();
        table.half_extents = {0.5f * span + 1.0f, 0.15f, 0.5f * span + 1.0f};
        phys_add_box(w, table);
        const f32 mass = 0.4f * (f32)(side * side) / (66.0f * 34.0f);
        PhysCloth cloth =
            physics_test_demo_cloth(w, side, side, Vec3{0.0f, 0.3f + kRadius + 0.05f, -0.5f * span}, mass);
        EXPECT_GT(w->bodies.count, 16384u) << "enough bodies for the per-body passes to split";
        for (int frame = 0; frame < 18; frame++) phys_world_step(w, kDt);
        *lowest = INFINITY;
        for (u32 i = 0; i < cloth.particle_count; i++)
            *lowest = fminf(*lowest, phys_body_get(w, cloth.particles[i])->position.y);
        const u64 hash = state_hash(w);
        phys_world_destroy(w);
        return hash;
    };
    f32 lowest;
    const u64 one = run(1, &lowest);
    EXPECT_NEAR(lowest, 0.3f + kRadius, 0.003f) << "lying on the table top";
    for (u32 threads : {2u, 3u, 8u}) EXPECT_EQ(run(threads, &lowest), one) << "threads " << threads;
}

// Three 34 x 34 cloths (3468 particles, enough for the contact passes' ranges to split)
// dropped in a stack onto the ground, each lying 8 cm above the one below (two radii are 6.2 cm) and shifted
// by a third of a spacing so that their particles meet off centre. After 1.5 s the pile
// rests on the ground, the sheets held apart by their contacts, and the state is bit for
// bit the same on 1, 2, 3 and 8 threads.
TEST(PhysThreadsScene, PileOfClothsOnTheGroundIsTheSameOnEveryThreadCount) {
    physics_test_thread_ctx();
    struct PileRun {
        u64 hash;
        f32 lowest, highest_first_layer, closest_between_sheets, top_speed;
    };
    auto run = [](u32 threads) {
        PhysWorldDesc d = fold_scene_world_desc(PhysWorldDesc{}.seed);
        d.threads = threads;
        PhysWorld *w = phys_world_create(d);
        const u32 side = 34;
        const f32 spacing = 0.0618f, span = spacing * (f32)(side - 1);
        const f32 mass = 0.4f * (f32)(side * side) / (66.0f * 34.0f);
        const f32 ground = d.ground_height;
        PhysCloth sheets[3];
        for (u32 k = 0; k < 3; k++) {
            const f32 shift = spacing * (f32)k / 3.0f;
            sheets[k] = physics_test_demo_cloth(
                w, side, side, Vec3{shift, ground + kRadius + 0.01f + 0.08f * (f32)k, -0.5f * span + shift},
                mass);
        }
        for (int frame = 0; frame < 90; frame++) phys_world_step(w, kDt);
        PileRun r{state_hash(w), INFINITY, -INFINITY, INFINITY, 0.0f};
        for (u32 k = 0; k < 3; k++)
            for (u32 i = 0; i < sheets[k].particle_count; i++) {
                const PhysBody *b = phys_body_get(w, sheets[k].particles[i]);
                r.lowest = fminf(r.lowest, b->position.y);
                if (k == 0) r.highest_first_layer = fmaxf(r.highest_first_layer, b->position.y);
                r.top_speed = fmaxf(r.top_speed, vec3_length(b->velocity));
                for (u32 l = k + 1; l < 3; l++)
                    for (u32 j = 0; j < sheets[l].particle_count; j++)
                        r.closest_between_sheets =
                            fminf(r.closest_between_sheets,
                                  vec3_length(vec3_sub(b->position,
                                                       phys_body_get(w, sheets[l].particles[j])->position)));
            }
        phys_world_destroy(w);
        return r;
    };
    const PileRun one = run(1);
    const f32 ground = fold_scene_world_desc(PhysWorldDesc{}.seed).ground_height;
    // The bottom sheet lies on the ground: its spheres touch the plane, less the solver's
    // slack of a few millimetres, and it stays flat (no sheet pushed through it).
    EXPECT_NEAR(one.lowest, ground + kRadius, 0.003f) << "on the ground";
    EXPECT_LT(one.highest_first_layer, ground + kRadius + 0.003f) << "the bottom sheet lies flat";
    // Two touching spheres are 2r apart, less the same slack: no sheet passed into another.
    EXPECT_GT(one.closest_between_sheets, 2.0f * kRadius - 0.006f) << "sheets apart";
    EXPECT_LT(one.closest_between_sheets, 2.0f * kRadius + 0.01f) << "each sheet lies on the one below";
    // At rest: well below the speed one frame of free fall gives (g dt = 0.16 m/s).
    EXPECT_LT(one.top_speed, 0.1f * 9.81f * kDt) << "at rest";
    for (u32 threads : {2u, 3u, 8u}) EXPECT_EQ(run(threads).hash, one.hash) << "threads " << threads;
}
