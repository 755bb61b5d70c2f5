// Collision scenes run through the whole step: a small cloth with the demo's collision
// settings dropped on a table box, and a box dropped on a box.
#include <gtest/gtest.h>

#include <cmath>

#include "physics/build/physics_cloth.h"
#include "physics/collision/physics_collision.h"
#include "physics/hold/physics_pin.h"
#include "physics_test_util.h"

namespace {

// 10 x 10 particles dropped 0.3 above the table top: they come to rest on it, none sinks
// into it, and no two particles end up inside each other.
TEST(PhysicsCollisionScene, ClothDroppedOnTableRestsWithoutTunnelling) {
    physics_test_thread_ctx();
    PhysWorld *w = physics_test_demo_world();
    physics_test_demo_table(w, 1.0f, 1.0f);
    PhysCloth cloth = physics_test_demo_cloth(w, 10, 10, {-0.3f, 0.6f, -0.3f}, 0.4f);
    f32 lowest = INFINITY, closest = INFINITY, fastest = 0.0f;
    for (int frame = 0; frame < 120; frame++) {
        phys_world_step(w, 1.0f / 60.0f);
        for (u32 i = 0; i < cloth.particle_count; i++)
            lowest = fminf(lowest, phys_body_get(w, cloth.particles[i])->position.y);
    }
    for (u32 i = 0; i < cloth.particle_count; i++) {
        const PhysBody *a = phys_body_get(w, cloth.particles[i]);
        fastest = fmaxf(fastest, vec3_length(a->velocity));
        for (u32 j = 0; j < i; j++)
            closest = fminf(
                closest, vec3_length(vec3_sub(a->position, phys_body_get(w, cloth.particles[j])->position)));
        // Resting on the top (y = 0.3): centres a radius above it, within the step's slack.
        EXPECT_NEAR(a->position.y, 0.3f + 0.0309f, 0.01f) << i;
    }
    EXPECT_GT(lowest, 0.3f);      // never below the table top
    EXPECT_GT(closest, 0.0309f);  // no particle passed into another
    EXPECT_LT(fastest, 0.05f);    // at rest
    phys_world_destroy(w);
}

// A box dropped flat onto a static box lands on it and stays upright.
TEST(PhysicsCollisionScene, BoxDroppedOnBoxRestsUpright) {
    physics_test_thread_ctx();
    PhysWorld *w = phys_world_create(PhysWorldDesc{});
    w->settings.substeps = 16;
    physics_test_demo_table(w, 1.0f, 1.0f);
    PhysBoxDesc d{};
    d.mass = 1.0f;
    d.position = {0.2f, 1.0f, -0.1f};
    d.half_extents = {0.2f, 0.1f, 0.15f};
    d.dynamic_friction = 0.5f;
    d.static_friction = 0.5f;
    PhysBodyShape b = phys_add_box(w, d);
    for (int frame = 0; frame < 180; frame++) phys_world_step(w, 1.0f / 60.0f);
    const PhysBody *box = phys_body_get(w, b.body);
    EXPECT_NEAR(box->position.y, 0.3f + 0.1f, 0.01f);
    EXPECT_NEAR(box->position.x, 0.2f, 0.01f);
    EXPECT_NEAR(box->position.z, -0.1f, 0.01f);
    Vec3 up = quat_rotate(box->orientation, {0, 1, 0});
    EXPECT_GT(up.y, 0.999f);
    EXPECT_LT(vec3_length(box->velocity), 0.05f);
    phys_world_destroy(w);
}

// A 1 g particle fired at 80 m/s, 17 cm a substep at 8 substeps, at a cloth of touching
// 0.23 g particles (1 cm radius, 2 cm apart) pinned along its edges, no speed limit and no
// gravity: its path in one substep is longer than the neighbour lists reach, yet it meets
// the sheet and stays on its side, and comes back no faster than it came.
TEST(PhysicsCollisionScene, FastParticleStaysOnItsSideOfAPinnedCloth) {
    physics_test_thread_ctx();
    PhysWorldDesc d{};
    d.substeps = 8;
    d.particle_grid_fit = 1;
    PhysWorld *w = phys_world_create(d);
    const u32 n = 21;
    PhysClothGridDesc sheet_desc{};
    sheet_desc.rows = sheet_desc.columns = n;
    sheet_desc.spacing = 0.02f;
    sheet_desc.radius = 0.01f;
    sheet_desc.mass = (f32)(n * n) * 0.00023f;
    sheet_desc.centered = 1;
    PhysCloth sheet;
    phys_add_cloth_grid(&sheet, w, sheet_desc);
    for (u32 i = 0; i < n * n; i++)
        if (i / n == 0 || i / n == n - 1 || i % n == 0 || i % n == n - 1)
            phys_particle_pin(w, sheet.particles[i]);
    PhysClothGridDesc shot_desc{};
    shot_desc.rows = shot_desc.columns = 1;
    shot_desc.spacing = 0.01f;
    shot_desc.radius = 0.01f;
    shot_desc.mass = 0.001f;
    shot_desc.position = {0.003f, 0.007f, -0.3f};
    shot_desc.velocity = {0.0f, 0.0f, 80.0f};
    PhysCloth shot;
    phys_add_cloth_grid(&shot, w, shot_desc);
    for (int frame = 0; frame < 30; frame++) phys_world_step(w, 1.0f / 60.0f);
    const PhysBody *b = phys_body_get(w, shot.particles[0]);
    f32 sheet_z = 0.0f;
    for (u32 i = 0; i < n * n; i++)
        sheet_z = fminf(sheet_z, phys_body_get(w, sheet.particles[i])->position.z);
    EXPECT_LT(b->position.z, sheet_z);
    EXPECT_LE(vec3_length(b->velocity), 80.0f);
    phys_world_destroy(w);
}

}  // namespace
