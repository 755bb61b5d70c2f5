// The global stretch solve: hanging links stretch as their compliance says at any
// substep count, resolution and load, undamped swings gain no energy, and the solve
// follows the world as pins and constraints change.
#include "physics/solver/physics_solver_global.h"

#include <gtest/gtest.h>

#include <cmath>

#include "physics/build/physics_cloth.h"
#include "physics/core/physics_material.h"
#include "physics/hold/physics_pin.h"
#include "physics_core_test_util.h"

namespace {

const f32 kG = 10.0f;  // the world's default gravity
const f32 kDt = 1.0f / 60.0f;

PhysWorld *global_world(u64 substeps, f32 damping) {
    PhysWorldDesc d{};
    d.substeps = substeps;
    d.damping = damping;
    d.stretch_solve = PHYS_STRETCH_SOLVE_GLOBAL;
    return phys_world_create(d);
}

// A chain of denim (a strip one spacing wide) 1 m long hanging from a pin, with a bob
// `bob_ratio` times the chain's own mass on one more link at its end: each link stretches
// alpha = 1 / k times the weight below it, and nothing holds it shorter or lets it
// stretch further, however many particles share the metre and however long the substep.
// No tethers: the solve alone carries the load up the chain.
TEST(GlobalStretch, HangingChainStretchesAsItsComplianceSays) {
    physics_test_thread_ctx();
    PhysClothMaterial m{};
    ASSERT_TRUE(phys_cloth_material_preset("denim", &m));
    for (u32 n : {11u, 41u})
        for (f32 bob_ratio : {0.0f, 100.0f})
            for (u64 substeps : {4u, 16u, 64u}) {
                const f32 h = 1.0f / (f32)(n - 1);
                PhysWorld *w = global_world(substeps, 0.64f / (f32)substeps);
                PhysCloth chain = physics_test_hanging_strip(w, &m, n, h);
                ASSERT_TRUE(phys_particle_pin(w, chain.particles[0]));
                // Particle masses: a spacing square of fabric, half of it at either end.
                auto mass = [&](u32 i) {
                    return (f64)m.areal_density * h * h * (i == 0 || i + 1 == n ? 0.5 : 1.0);
                };
                f64 chain_mass = 0.0;
                for (u32 i = 0; i < n; i++) chain_mass += mass(i);
                const f64 bob_mass = bob_ratio * chain_mass;
                const PhysHandle end = chain.particles[n - 1];
                PhysHandle last = end;
                if (bob_mass > 0.0) {
                    const Vec3 at = vec3_add(phys_body_get(w, end)->position, Vec3{0, -h, 0});
                    last = core_add_particle(w, at, (f32)(1.0 / bob_mass));
                    core_add_distance(w, end, last, h, 1.0f / m.stretch_stiffness);
                }
                f64 expected = bob_mass > 0.0 ? bob_mass * kG / (f64)m.stretch_stiffness : 0.0;
                for (u32 link = 1; link < n; link++) {
                    f64 below = bob_mass;
                    for (u32 i = link; i < n; i++) below += mass(i);
                    expected += below * kG / (f64)m.stretch_stiffness;
                }
                const PhysHandle top = chain.particles[0];
                const f64 rest = (f64)core_dist(w, top, last);
                for (int frame = 0; frame < 240; frame++) phys_world_step(w, kDt);
                const f64 stretched = (f64)core_dist(w, top, last) - rest;
                EXPECT_NEAR(stretched, expected, 0.01 * expected)
                    << n << " particles, bob " << bob_ratio << " times the chain, " << substeps
                    << " substeps";
                EXPECT_LT(vec3_length(core_body(w, last)->velocity), 1e-4f) << "at rest";
                phys_world_destroy(w);
            }
}

// Undamped chains swinging down from level, stiff and soft: their energy (kinetic, height
// and the links' elastic energy) never grows past what they start with by more than the
// half substep between where velocities and positions are measured allows (a hundredth
// of the 2.5 J drop), and they really swing.
TEST(GlobalStretch, SwingingChainsGainNoEnergy) {
    physics_test_thread_ctx();
    for (f32 compliance : {1e-6f, 1e-3f})
        for (u64 substeps : {8u, 32u}) {
            PhysWorld *w = global_world(substeps, 0.0f);
            const u32 n = 5;  // the pin and four bobs of 0.25 kg, a metre of chain
            PhysHandle p[n];
            for (u32 i = 0; i < n; i++) p[i] = core_add_particle(w, Vec3{0.25f * (f32)i, 0, 0}, 4.0f);
            for (u32 i = 0; i + 1 < n; i++) core_add_distance(w, p[i], p[i + 1], 0.25f, compliance);
            ASSERT_TRUE(phys_particle_pin(w, p[0]));
            auto energy = [&]() {
                f64 e = 0.0;
                for (u32 i = 1; i < n; i++) {
                    const PhysBody *b = core_body(w, p[i]);
                    e += 0.5 * 0.25 * (f64)vec3_length_sq(b->velocity) + 0.25 * kG * (f64)b->position.y;
                }
                for (u32 i = 0; i + 1 < n; i++) {
                    const f64 s = (f64)core_dist(w, p[i], p[i + 1]) - 0.25;
                    e += 0.5 * s * s / (f64)compliance;
                }
                return e;
            };
            const f64 e0 = energy();
            f64 most = e0;
            f32 lowest = 0.0f;
            for (int frame = 0; frame < 180; frame++) {
                phys_world_step(w, kDt);
                most = fmax(most, energy());
                lowest = fminf(lowest, core_body(w, p[n - 1])->position.y);
            }
            EXPECT_LT(most - e0, 0.025) << "compliance " << compliance << ", " << substeps << " substeps";
            EXPECT_LT(lowest, -0.5f) << "it swings";
            phys_world_destroy(w);
        }
}

// The solve takes the world as each step finds it: a cloth hanging from two corners
// swings down once one is unpinned, the other staying put, and goes without a trace when
// removed.
TEST(GlobalStretch, FollowsPinsAndRemovals) {
    physics_test_thread_ctx();
    PhysClothMaterial m{};
    ASSERT_TRUE(phys_cloth_material_preset("cotton", &m));
    PhysWorld *w = global_world(16, 0.0f);
    PhysClothGridDesc d{};
    d.rows = 11;
    d.columns = 11;
    d.spacing = 0.05f;
    d.position = {0, 1, 0};
    d.material = &m;
    PhysCloth cloth{};
    phys_add_cloth_grid(&cloth, w, d);
    const PhysHandle left = cloth.particles[10], right = cloth.particles[120];  // the top row's ends
    ASSERT_TRUE(phys_particle_pin(w, left));
    ASSERT_TRUE(phys_particle_pin(w, right));
    for (int frame = 0; frame < 30; frame++) phys_world_step(w, kDt);
    const f32 held = core_body(w, right)->position.y;
    const Vec3 pinned = core_body(w, left)->position;
    ASSERT_TRUE(phys_particle_unpin(w, right));
    for (int frame = 0; frame < 30; frame++) phys_world_step(w, kDt);
    EXPECT_LT(core_body(w, right)->position.y, held - 0.2f) << "the unpinned corner swings down";
    EXPECT_EQ(core_body(w, left)->position.y, pinned.y) << "the pinned one stays";
    phys_remove_cloth(w, cloth);
    phys_world_step(w, kDt);
    EXPECT_EQ(phys_world_body_count(w), 0u);
    phys_world_destroy(w);
}

// A link so stiff (compliance 1e-30, h^2 / alpha some 1e24 kg against 0.25 kg particles)
// that the factor's second pivot rounds to zero: the solve says so in one line and leaves
// the link to the sweeps, which hold it at its length as a rigid rod while the pair
// tumbles, where a failed factor's solve would fill the positions with infinities.
TEST(GlobalStretch, AMatrixThatCannotBeFactoredLeavesItsLinksToTheSweeps) {
    physics_test_thread_ctx();
    PhysicsTestLogLines log;
    PhysWorld *w = global_world(16, 0.0f);
    const PhysHandle a = core_add_particle(w, Vec3{0, 1, 0}, 4.0f);
    const PhysHandle b = core_add_particle(w, Vec3{0.25f, 1, 0}, 4.0f);
    core_body(w, b)->velocity = Vec3{0, 2, 0};  // spins the pair about its middle
    core_add_distance(w, a, b, 0.25f, 1e-30f);
    for (int frame = 0; frame < 30; frame++) phys_world_step(w, kDt);
    ASSERT_EQ(log.lines.size(), 1u) << "once, when the factor is made";
    EXPECT_NE(log.lines[0].find("global stretch solve"), std::string::npos) << log.lines[0];
    EXPECT_NEAR(core_dist(w, a, b), 0.25f, 1e-5f);
    // Its middle flies free: up at 1 m/s from 1 m for half a second, within the g h t a
    // substep's integration leaves out (5 mm).
    const f32 middle = 0.5f * (core_body(w, a)->position.y + core_body(w, b)->position.y);
    EXPECT_NEAR(middle, 1.0f + 0.5f - 0.5f * kG * 0.25f, 0.01f);
    phys_world_destroy(w);
}

}  // namespace
