// Pins, attachments and grasps on one cloth: refusals change nothing, removed bodies and
// grippers let go of what they held, grasped particles go where the palm goes.
#include "physics/hold/physics_cloth_hold.h"

#include <gtest/gtest.h>

#include "physics/build/physics_build.h"
#include "physics_test_util.h"

namespace {

struct ClothHoldTest : ::testing::Test {
    PhysWorld *world = nullptr;
    PhysCloth cloth{};
    PhysGripper gripper{};
    PhysBodyShape box{};
    PhysClothHolds holds{};
    u32 grasped = 0;  // a particle the grasp took

    void SetUp() override {
        physics_test_thread_ctx();
        world = phys_world_create(PhysWorldDesc{});
        phys_add_gripper(world, &gripper, PhysGripperDesc{.palm_position = {-2.0f, 1.5f, 0.0f}});
        // 10 x 10 particles 0.1 apart in XZ around the finger tips (y = 1.45): the middle
        // ones lie within the lock radius, the corners do not.
        phys_add_cloth_grid(&cloth, world,
                            PhysClothGridDesc{.mass = 1.0f,
                                              .position = {-2.0f, 1.45f, 0.0f},
                                              .orientation = {0.70710677f, 0, 0, 0.70710677f},
                                              .radius = 0.01f,
                                              .spacing = 0.1f,
                                              .rows = 10,
                                              .columns = 10,
                                              .centered = 1});
        box = phys_add_box(world, PhysBoxDesc{.mass = 1.0f,
                                              .position = {-2.5f, 1.45f, -0.5f},
                                              .half_extents = {0.05f, 0.05f, 0.05f}});
        phys_cloth_holds_init(&holds, &cloth);
        u32 refused = 0;
        const u32 corner0 = 0, corner1 = 9;
        ASSERT_EQ(phys_cloth_holds_pin(world, &holds, &corner0, 1, &refused), PHYS_HOLD_DONE);
        ASSERT_EQ(phys_cloth_holds_attach(world, &holds, &corner1, 1, box.body, &refused), PHYS_HOLD_DONE);
        u32 kept = 0;
        ASSERT_EQ(phys_cloth_holds_grasp(world, &holds, &gripper, &kept), PHYS_HOLD_DONE);
        ASSERT_GT(kept, 0u);
        grasped = holds.grasps[0].lock.indices[0];
    }
    void TearDown() override {
        phys_cloth_holds_free(&holds);
        phys_world_destroy(world);
    }
    const PhysBody *particle(u32 k) { return phys_body_get(world, cloth.particles[k]); }
};

TEST_F(ClothHoldTest, RefusalsNameTheParticleAndChangeNothing) {
    const u32 free_particle = 90;  // a far corner: not pinned, attached or grasped
    struct Case {
        const char *what;
        PhysHoldRefusal expected;
        u32 first, second;  // the second is refused; the first would have been fine
        int op;             // 0 pin, 1 unpin, 2 attach
    } cases[] = {
        {"pin an attached particle", PHYS_HOLD_IS_ATTACHED, free_particle, 9, 0},
        {"pin a grasped particle", PHYS_HOLD_IS_GRASPED, free_particle, grasped, 0},
        {"unpin a free particle", PHYS_HOLD_IS_NOT_PINNED, 0, free_particle, 1},
        {"attach a pinned particle", PHYS_HOLD_IS_PINNED, free_particle, 0, 2},
        {"attach an attached particle", PHYS_HOLD_IS_ATTACHED, free_particle, 9, 2},
    };
    const u32 constraints_before = world->constraints.count;
    for (const Case &c : cases) {
        const u32 list[2] = {c.first, c.second};
        u32 refused = ~0u;
        PhysHoldRefusal r = c.op == 0   ? phys_cloth_holds_pin(world, &holds, list, 2, &refused)
                            : c.op == 1 ? phys_cloth_holds_unpin(world, &holds, list, 2, &refused)
                                        : phys_cloth_holds_attach(world, &holds, list, 2, box.body, &refused);
        EXPECT_EQ(r, c.expected) << c.what;
        EXPECT_EQ(refused, c.second) << c.what;
        // The particle before it kept its mass, its pin and its attachments.
        EXPECT_GT(particle(free_particle)->inverse_mass, 0.0f) << c.what;
        EXPECT_EQ(particle(0)->inverse_mass, 0.0f) << c.what;
        EXPECT_EQ(world->constraints.count, constraints_before) << c.what;
    }
    u32 kept = 0;
    EXPECT_EQ(phys_cloth_holds_grasp(world, &holds, &gripper, &kept), PHYS_HOLD_GRIPPER_HOLDS);
    EXPECT_EQ(holds.grasp_count, 1u);
}

TEST_F(ClothHoldTest, GraspedParticlesFollowThePalm) {
    phys_cloth_holds_before_step(world, &holds);
    Vec3 before = particle(grasped)->position;
    Vec3 move = {0.3f, 0.2f, -0.1f};
    phys_gripper_move(world, &gripper, vec3_add(phys_body_get(world, gripper.palm)->position, move));
    phys_world_step(world, 1.0f / 60.0f);  // the palm reaches its target within the step
    phys_cloth_holds_before_step(world, &holds);
    Vec3 after = particle(grasped)->position;
    EXPECT_NEAR(after.x - before.x, move.x, 1e-5f);
    EXPECT_NEAR(after.y - before.y, move.y, 1e-5f);
    EXPECT_NEAR(after.z - before.z, move.z, 1e-5f);
    EXPECT_EQ(particle(grasped)->inverse_mass, 0.0f);
}

// A removed body or gripper lets go before the next step: the attached particle and the
// grasped ones have their mass again and fall; the pinned corner stays.
TEST_F(ClothHoldTest, RemovedHoldersLetGo) {
    PhysHandle attachment = holds.attachments[9];
    ASSERT_NE(phys_constraint_get(world, attachment), nullptr);
    phys_remove_body_shape(world, box);
    phys_remove_gripper(world, &gripper);
    phys_cloth_holds_before_step(world, &holds);
    EXPECT_EQ(phys_constraint_get(world, attachment), nullptr);
    EXPECT_EQ(holds.grasp_count, 0u);
    EXPECT_GT(particle(grasped)->inverse_mass, 0.0f);
    EXPECT_EQ(particle(grasped)->gravity_disabled, 0u);
    Vec3 pinned = particle(0)->position;
    f32 y9 = particle(9)->position.y, yg = particle(grasped)->position.y;
    for (int f = 0; f < 6; f++) {
        phys_cloth_holds_before_step(world, &holds);
        phys_world_step(world, 1.0f / 60.0f);
    }
    EXPECT_LT(particle(9)->position.y, y9 - 0.01f);
    EXPECT_LT(particle(grasped)->position.y, yg - 0.01f);
    EXPECT_EQ(particle(0)->position.y, pinned.y);
    // Clearing takes the tethers and the pin away.
    phys_cloth_holds_clear(world, &holds);
    EXPECT_EQ(holds.tethers.count, 0u);
    EXPECT_GT(particle(0)->inverse_mass, 0.0f);
}

}  // namespace
