/*
 * Checks a two-finger gripper built in a physics world: its poses, constraints and drives, the way
 * descriptor values reach it, the limits on its opening, and the locking and carrying of
 * particles. The fixture gives each test a fresh world with one gripper, and the locking tests
 * extend it with a particle list and a lock record. Locking fills that record with list indices
 * and offsets, and the carry later reads them to place the particles, so the same list must be
 * passed to both. No test steps the world, so each expectation describes what the calls themselves
 * wrote.
 */
#include "physics/hold/physics_gripper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "common/common_thread.h"
#include "physics/build/physics_build.h"
#include "physics/build/physics_cloth.h"
#include "physics/hold/physics_grip_lock.h"

namespace {

// Owns the world, while the gripper struct holds only handles into it. Bodies, shapes and
// constraints are therefore looked up through the helpers on every use and must not be used after
// TearDown destroys the world.
struct GripperTest : ::testing::Test {
    PhysWorld *world = nullptr;
    PhysGripper g = {};
    static void SetUpTestSuite() {
        // The context belongs to the thread and outlives a suite, so it is created only when the
        // thread has none yet. This runs before SetUp creates the first world.
        if (!thread_ctx_get()) thread_ctx_init_current();
    }
    void SetUp() override {
        world = phys_world_create(PhysWorldDesc{});
        phys_add_gripper(world, &g, PhysGripperDesc{.palm_position = {-2.0f, 1.5f, 0.0f}});
    }
    void TearDown() override { phys_world_destroy(world); }
    PhysBody *body(PhysHandle h) { return phys_body_get(world, h); }
    PhysShape *shape(PhysHandle h) { return phys_shape_get(world, h); }
    PhysConstraint *con(PhysHandle h) { return phys_constraint_get(world, h); }
    // Midpoint between the fingertips, each tip being 0.02 below its finger's centre in the
    // finger's own frame. With the gripper open as built, both tips sit at y = 1.48 - 0.04 *
    // cos(54 deg) = 1.4565, and their mirrored z offsets cancel, leaving the centre straight below
    // the palm.
    Vec3 tip_centre() {
        Vec3 tip = {0, -0.02f, 0};
        Vec3 a = vec3_add(body(g.finger_a)->position, quat_rotate(body(g.finger_a)->orientation, tip));
        Vec3 b = vec3_add(body(g.finger_b)->position, quat_rotate(body(g.finger_b)->orientation, tip));
        return vec3_scale(vec3_add(a, b), 0.5f);
    }
};

TEST_F(GripperTest, PosesAndBodies) {
    EXPECT_EQ(body(g.palm)->position.x, -2.0f);
    EXPECT_EQ(body(g.palm)->position.y, 1.5f);
    EXPECT_EQ(body(g.palm)->position.z, 0.0f);
    Vec3 fa = body(g.finger_a)->position, fb = body(g.finger_b)->position;
    EXPECT_NEAR(fa.x, -2.0f, 1e-6f);
    // The pivot lies 0.02 below the palm, at y = 1.48, and the finger's centre 0.02 further along
    // a direction swung out by 0.9424779 rad (54 degrees). That gives y = 1.48 - 0.02 * 0.587785 =
    // 1.468244 and z = 0.02 * 0.809017 = 0.016180, mirrored for finger B.
    EXPECT_NEAR(fa.y, 1.468244f, 1e-6f);
    EXPECT_NEAR(fa.z, 0.016180f, 1e-6f);
    EXPECT_NEAR(fb.y, 1.468244f, 1e-6f);
    EXPECT_NEAR(fb.z, -0.016180f, 1e-6f);

    // Zero inverse mass makes the palm immovable to the solver, so it stays where it is put while
    // the fingers hang from it.
    EXPECT_EQ(body(g.palm)->inverse_mass, 0.0f);
    EXPECT_EQ(body(g.palm)->rotates, 0u);
    for (PhysHandle f : {g.finger_a, g.finger_b}) {
        // An inverse mass of 20 is a finger mass of 0.05.
        EXPECT_FLOAT_EQ(body(f)->inverse_mass, 20.0f);
        EXPECT_EQ(body(f)->rotates, 1u);
        EXPECT_EQ(body(f)->gravity_disabled, 1u);
        EXPECT_FLOAT_EQ(body(f)->restitution, 0.1f);
    }
    // A quaternion stores the sine of half the angle: sin(0.9424779 / 2) = 0.4539905. The opposite
    // signs swing the two fingers apart about the same x axis.
    EXPECT_FLOAT_EQ(body(g.finger_a)->orientation.x, -0.4539905f);
    EXPECT_FLOAT_EQ(body(g.finger_b)->orientation.x, 0.4539905f);

    // Group 0, mask 1: no collisions until the owner sets filters.
    struct {
        PhysHandle s;
        f32 st, dy;
    } shapes[3] = {
        {g.palm_shape, 1.0f, 0.8f}, {g.finger_a_shape, 3.0f, 2.5f}, {g.finger_b_shape, 3.0f, 2.5f}};
    for (auto &c : shapes) {
        EXPECT_EQ(shape(c.s)->collision_group, 0u);
        EXPECT_EQ(shape(c.s)->collision_mask, 1u);
        EXPECT_FLOAT_EQ(shape(c.s)->static_friction, c.st);
        EXPECT_FLOAT_EQ(shape(c.s)->dynamic_friction, c.dy);
    }
    EXPECT_EQ(shape(g.finger_a_shape)->body, g.finger_a);
}

TEST_F(GripperTest, ConstraintsAndJointParameters) {
    EXPECT_EQ(world->bodies.count, 3u);
    EXPECT_EQ(world->shapes.count, 3u);
    EXPECT_EQ(world->constraints.count, 4u);
    // Two parameters for each hinge, a limit and a drive; the anchor constraints use none.
    EXPECT_EQ(world->joint_params.count, 4u);
    // Creation order: pivot A, hinge A, pivot B, hinge B.
    EXPECT_EQ(handle_index(g.pivot_a), 0u);
    EXPECT_EQ(handle_index(g.hinge_a), 1u);
    EXPECT_EQ(handle_index(g.pivot_b), 2u);
    EXPECT_EQ(handle_index(g.hinge_b), 3u);

    for (PhysHandle p : {g.pivot_a, g.pivot_b}) {
        EXPECT_EQ(con(p)->kind, (u32)PHYS_CONSTRAINT_ANCHOR);
        EXPECT_EQ(con(p)->body_a, g.palm);
        EXPECT_EQ(con(p)->anchor.anchor_a.y, -0.02f);
        EXPECT_EQ(con(p)->anchor.anchor_b.y, 0.02f);
        EXPECT_EQ(con(p)->compliance, 0.0f);
    }
    EXPECT_EQ(con(g.pivot_a)->body_b, g.finger_a);
    EXPECT_EQ(con(g.pivot_b)->body_b, g.finger_b);

    struct Expect {
        PhysHandle hinge;
        PhysHandle finger;
        f32 lo, hi, target;
    };
    // Both hinges share the same axis and reference directions, so the fingers' ranges mirror each
    // other in sign. Each drive target equals the open end of its own range, which for finger A is
    // the lower bound and for finger B the upper.
    const Expect hinges[2] = {{g.hinge_a, g.finger_a, -0.9424779f, -0.05f, -0.9424779f},
                              {g.hinge_b, g.finger_b, 0.05f, 0.9424779f, 0.9424779f}};
    for (const Expect &e : hinges) {
        const PhysConstraint *h = con(e.hinge);
        EXPECT_EQ(h->kind, (u32)PHYS_CONSTRAINT_HINGE);
        EXPECT_EQ(h->body_b, e.finger);
        EXPECT_EQ(h->hinge.axis_a.x, 1.0f);
        EXPECT_EQ(h->hinge.ref_a.y, -1.0f);
        EXPECT_EQ(h->hinge.axis_b.x, 1.0f);
        EXPECT_EQ(h->hinge.ref_b.y, -1.0f);
        const PhysJointParam *limit = phys_joint_param_get(world, h->hinge.limit);
        const PhysJointParam *drive = phys_joint_param_get(world, h->hinge.drive);
        // Stops here if either handle fails to resolve, since the lines below dereference both
        // pointers.
        ASSERT_TRUE(limit && drive);
        EXPECT_EQ(limit->compliance, 0.0f);
        EXPECT_EQ(limit->angle_a, e.lo);
        EXPECT_EQ(limit->angle_b, e.hi);
        EXPECT_EQ(drive->compliance, 5e-5f);
        EXPECT_EQ(drive->angle_a, e.target);
        EXPECT_EQ(drive->angle_b, 0.0f);
    }
    // Parameters in creation order: limit A, drive A, limit B, drive B.
    EXPECT_EQ(handle_index(con(g.hinge_a)->hinge.limit), 0u);
    EXPECT_EQ(handle_index(con(g.hinge_b)->hinge.drive), 3u);
}

// Every field of the gripper's descriptor, set alone to a value other than its default,
// reaches the palm, the fingers or the drives; zero frictions, restitution and drive
// compliance are kept as given.
TEST(GripperDesc, EveryFieldReachesTheWorld) {
    // One descriptor with only the named fields set, and a check to run on the gripper built from
    // it. The checks are plain function pointers, so their lambdas capture nothing and receive the
    // world and gripper as arguments.
    struct Case {
        const char *field;
        PhysGripperDesc desc;
        bool (*kept)(PhysWorld *, const PhysGripper &);
    } cases[] = {
        {"palm_position",
         {.palm_position = {1, 2, 3}},
         [](PhysWorld *w, const PhysGripper &g) {
             Vec3 p = phys_body_get(w, g.palm)->position;
             return p.x == 1 && p.y == 2 && p.z == 3;
         }},
        {"finger_mass",
         {.finger_mass = 0.25f},
         [](PhysWorld *w, const PhysGripper &g) {
             // 1 / 0.25 = 4 is exact in floating point, so equality is fair. The palm must stay at
             // zero, as the finger mass is not meant for it.
             return phys_body_get(w, g.finger_a)->inverse_mass == 4.0f &&
                    phys_body_get(w, g.finger_b)->inverse_mass == 4.0f &&
                    phys_body_get(w, g.palm)->inverse_mass == 0;
         }},
        {"palm frictions",
         {.palm_static_friction = 0.0f, .palm_dynamic_friction = 0.0f},
         [](PhysWorld *w, const PhysGripper &g) {
             const PhysShape *s = phys_shape_get(w, g.palm_shape);
             // The fingers keeping their default 3.0 shows that the palm's values reach the palm
             // alone; the finger case makes the converse check.
             return s->static_friction == 0.0f && s->dynamic_friction == 0.0f &&
                    phys_shape_get(w, g.finger_a_shape)->static_friction == 3.0f;
         }},
        {"finger frictions",
         {.finger_static_friction = 0.5f, .finger_dynamic_friction = 0.0f},
         [](PhysWorld *w, const PhysGripper &g) {
             for (PhysHandle h : {g.finger_a_shape, g.finger_b_shape}) {
                 const PhysShape *s = phys_shape_get(w, h);
                 if (s->static_friction != 0.5f || s->dynamic_friction != 0.0f) return false;
             }
             return phys_shape_get(w, g.palm_shape)->static_friction == 1.0f;
         }},
        {"restitution 0",
         {.restitution = 0.0f},
         [](PhysWorld *w, const PhysGripper &g) {
             for (PhysHandle h : {g.palm, g.finger_a, g.finger_b})
                 if (phys_body_get(w, h)->restitution != 0.0f) return false;
             return true;
         }},
        {"drive_compliance 0",
         {.drive_compliance = 0.0f},
         [](PhysWorld *w, const PhysGripper &g) {
             for (PhysHandle h : {g.hinge_a, g.hinge_b})
                 if (phys_joint_param_get(w, phys_constraint_get(w, h)->hinge.drive)->compliance != 0.0f)
                     return false;
             return true;
         }},
        {"collision filter",
         {.collision_group = 4, .collision_mask = 2},
         [](PhysWorld *w, const PhysGripper &g) {
             for (PhysHandle h : {g.palm_shape, g.finger_a_shape, g.finger_b_shape}) {
                 const PhysShape *s = phys_shape_get(w, h);
                 if (s->collision_group != 4u || s->collision_mask != 2u) return false;
             }
             return true;
         }},
    };
    for (const Case &c : cases) {
        // A new world for each case keeps one descriptor's gripper out of the next one's checks.
        PhysWorld *w = phys_world_create(PhysWorldDesc{});
        PhysGripper g{};
        phys_add_gripper(w, &g, c.desc);
        EXPECT_TRUE(c.kept(w, g)) << c.field;
        // The geometry is the gripper's own: the fingers hang open below the palm.
        EXPECT_NEAR(phys_gripper_opening(w, &g), PHYS_GRIPPER_OPEN_ANGLE, 1e-6f) << c.field;
        phys_world_destroy(w);
    }
}

// The opening stays within what the limits allow: an angle past either end, or not a
// number, is refused and leaves the drives where they were.
TEST_F(GripperTest, OpeningOutsideTheLimitsIsRefused) {
    // Starts from 0.5, which differs from both ends and from the opening the gripper is built
    // with, so a refused call that clamped or reset the drives would show up below.
    ASSERT_TRUE(phys_gripper_set_opening(world, &g, 0.5f));
    // NAN compares false with everything, so a range test written as "below the minimum or above
    // the maximum" would let it through.
    for (f32 angle : {PHYS_GRIPPER_CLOSED_ANGLE - 1e-3f, PHYS_GRIPPER_OPEN_ANGLE + 1e-3f, NAN}) {
        EXPECT_FALSE(phys_gripper_set_opening(world, &g, angle)) << angle;
        EXPECT_EQ(phys_gripper_opening(world, &g), 0.5f) << angle;
    }
    // The limits themselves are accepted: the range is closed at both ends.
    for (f32 angle : {PHYS_GRIPPER_CLOSED_ANGLE, PHYS_GRIPPER_OPEN_ANGLE}) {
        EXPECT_TRUE(phys_gripper_set_opening(world, &g, angle)) << angle;
        EXPECT_EQ(phys_gripper_opening(world, &g), angle) << angle;
    }
    phys_gripper_move(world, &g, Vec3{1, 2, 3});
    EXPECT_EQ(phys_gripper_palm_position(world, &g).y, 2.0f);
}

// ---- particle locking -----------------------------------------------------------

struct GripLockTest : GripperTest {
    GripLock lock = {};
    // Room for the 300 particles of the largest test. add_particle does not check the bound, so a
    // test that needs more than 400 must enlarge the array.
    PhysHandle particles[400];
    u32 particle_count = 0;
    PhysHandle add_particle(Vec3 p) {
        PhysSphereDesc d = {};
        d.mass = 1.0f;
        d.position = p;
        d.radius = 0.01f;
        d.is_particle = 1;
        PhysHandle h = phys_add_sphere(world, d).body;
        particles[particle_count++] = h;
        return h;
    }
    std::string lock_call() {
        testing::internal::CaptureStderr();
        // Passes the palm's position as the anchor, so the stored offsets are relative to the
        // palm, while the reach is measured from the point between the fingertips.
        gripper_lock_particles(world, &g, &lock, particles, particle_count, "GRIP1", body(g.palm)->position);
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(GripLockTest, EmptyListReportsZero) {
    EXPECT_EQ(lock_call(), "GRIP1: 0 particles locked (radius=0.300)\n");
    EXPECT_EQ(lock.count, 0u);
}

TEST_F(GripLockTest, RadiusIsStrictAndOffsetsAreFromTheAnchor) {
    Vec3 c = tip_centre();
    PhysHandle on_edge = add_particle(Vec3{c.x, c.y, c.z + 0.3f});
    PhysHandle inside = add_particle(Vec3{c.x + 0.1f, c.y, c.z});
    PhysHandle far = add_particle(Vec3{c.x, c.y - 0.31f, c.z});
    // Guards the test's own premise: the particle must lie at exactly 0.3f after rounding, or the
    // strict comparison would not be exercised.
    ASSERT_EQ(vec3_length(vec3_sub(body(on_edge)->position, c)), 0.3f);
    EXPECT_EQ(lock_call(), "GRIP1: 1 particles locked (radius=0.300)\n");
    ASSERT_EQ(lock.count, 1u);
    EXPECT_EQ(lock.indices[0], 1u);  // a list index, not a slot index
    Vec3 off = lock.offsets[0];
    Vec3 expect = vec3_sub(body(inside)->position, body(g.palm)->position);
    EXPECT_EQ(off.x, expect.x);
    EXPECT_EQ(off.y, expect.y);
    EXPECT_EQ(off.z, expect.z);
    EXPECT_EQ(body(inside)->held, 1u);
    EXPECT_EQ(body(on_edge)->held, 0u);
    EXPECT_EQ(body(far)->held, 0u);
    // Locking alone leaves the mass alone; the first carry takes it.
    EXPECT_EQ(body(inside)->inverse_mass, 1.0f);
}

TEST_F(GripLockTest, TakesTheFirst256InListOrderAndOnlyOnce) {
    Vec3 c = tip_centre();
    // The last particle lies 299 * 0.0005 = 0.1495 from the centre, well within 0.3, so only the
    // cap of 256 can leave any out.
    for (u32 i = 0; i < 300; ++i) add_particle(Vec3{c.x + 0.0005f * (f32)i, c.y, c.z});
    EXPECT_EQ(lock_call(), "GRIP1: 256 particles locked (radius=0.300)\n");
    ASSERT_EQ(lock.count, 256u);
    for (u32 k = 0; k < 256; ++k) EXPECT_EQ(lock.indices[k], k);
    EXPECT_EQ(body(particles[255])->held, 1u);
    EXPECT_EQ(body(particles[256])->held, 0u);

    GripLock before = lock;
    // A lock that already holds particles makes the second call return silently with the record
    // unchanged, so the 44 left over are not picked up.
    EXPECT_EQ(lock_call(), "");
    EXPECT_EQ(memcmp(&before, &lock, sizeof lock), 0);
}

TEST_F(GripLockTest, CarryPinsParticlesToThePalm) {
    Vec3 c = tip_centre();
    PhysHandle p = add_particle(Vec3{c.x, c.y - 0.1f, c.z});
    lock_call();
    ASSERT_EQ(lock.count, 1u);
    Vec3 off = lock.offsets[0];

    // Whatever the solver did in between.
    body(p)->position = Vec3{5, 5, 5};
    body(p)->previous_position = Vec3{4, 4, 4};
    body(p)->velocity = Vec3{1, 2, 3};
    // The offset's y is 1.3565 - 1.5 = -0.1435, so with the palm at y = 1 the particle must land
    // at about 0.8565.
    body(g.palm)->position = Vec3{1.0f, 1.0f, 0.5f};
    gripper_move_locked_particles(world, g.palm, &lock, particles);

    const PhysBody *b = body(p);
    Vec3 want = vec3_add(Vec3{1.0f, 1.0f, 0.5f}, off);
    EXPECT_EQ(b->position.x, want.x);
    EXPECT_EQ(b->position.y, want.y);
    EXPECT_EQ(b->position.z, want.z);
    // The previous position has to match the new one, or a solver that derives velocity from their
    // difference would see the jump as motion.
    EXPECT_EQ(b->previous_position.x, want.x);
    EXPECT_EQ(b->previous_position.y, want.y);
    EXPECT_EQ(b->previous_position.z, want.z);
    EXPECT_EQ(vec3_length(b->velocity), 0.0f);
    EXPECT_EQ(b->inverse_mass, 0.0f);
}

}  // namespace
