// Sphere pairs, the pair filter and skips, the ground plane and the contact velocity pass.
#include "physics/collision/physics_collision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "physics/collision/physics_collision_inline.h"
#include "physics/core/physics_lane.h"
#include "physics_test_util.h"

namespace {

struct CollisionFixture : ::testing::Test {
    PhysWorld *world = nullptr;
    void SetUp() override {
        physics_test_thread_ctx();
        world = phys_world_create(PhysWorldDesc{});
    }
    void TearDown() override { phys_world_destroy(world); }

    PhysBodyShape sphere(Vec3 p, f32 radius, f32 mass, u32 is_particle = 1) {
        PhysSphereDesc d{};
        d.mass = mass;
        d.position = p;
        d.radius = radius;
        d.is_particle = is_particle;
        return phys_add_sphere(world, d);
    }
    PhysBody *body(PhysBodyShape bs) { return phys_body_get(world, bs.body); }
    PhysShape *shape(PhysBodyShape bs) { return phys_shape_get(world, bs.shape); }
    u32 contact_count() const {
        u32 n = 0;
        for (PhysContactNode *c = world->step.contacts; c; c = c->next) n++;
        return n;
    }
};

// ---- sphere pairs --------------------------------------------------------------

// Two unit spheres 1.5 apart with w = 1 each: depth 0.5, each moves 0.25 apart, whether
// they are particles (particle contact) or rigid spheres (point contact).
TEST_F(CollisionFixture, UnitSpheresOverlappingByHalfMoveAQuarterEach) {
    for (u32 is_particle : {1u, 0u}) {
        SCOPED_TRACE(is_particle);
        world->step.contacts = nullptr;
        PhysBodyShape a = sphere({0, 0, 0}, 1.0f, 1.0f, is_particle);
        PhysBodyShape b = sphere({1.5f, 0, 0}, 1.0f, 1.0f, is_particle);
        phys_shape_pair_collide(a.shape, b.shape, world, 100.0f);
        EXPECT_FLOAT_EQ(body(a)->position.x, -0.25f);
        EXPECT_FLOAT_EQ(body(b)->position.x, 1.75f);
        // Particle contacts are recorded only on request; point contacts always.
        ASSERT_EQ(contact_count(), is_particle ? 0u : 1u);
        if (!is_particle) {
            EXPECT_FLOAT_EQ(world->step.contacts->normal.x, 1.0f);
            EXPECT_FLOAT_EQ(world->step.contacts->r_a.x, 1.0f);
            EXPECT_FLOAT_EQ(world->step.contacts->r_b.x, -1.0f);
            EXPECT_FLOAT_EQ(world->step.contacts->normal_force, -25.0f);
        }
        phys_remove_body_shape(world, a);
        phys_remove_body_shape(world, b);
    }
}

// The recorded approach speed is the particles' closing speed before the solve when they
// met during the substep, and zero when they were already touching at its start: only an
// impact bounces.
TEST_F(CollisionFixture, RecordedParticleContactCarriesForceAndApproachSpeed) {
    world->settings.record_contacts = 1;
    world->settings.dynamic_friction_combine = 1;
    struct Case {
        f32 previous_x;  // A's position at the start of the substep
        f32 approach;
    } cases[] = {{-0.6f, 2.0f}, {0.0f, 0.0f}};
    for (const Case &k : cases) {
        PhysBodyShape a = sphere({0, 0, 0}, 1.0f, 1.0f);
        PhysBodyShape b = sphere({1.5f, 0, 0}, 1.0f, 1.0f);
        body(a)->previous_position = {k.previous_x, 0, 0};
        body(b)->previous_position = body(b)->position;
        body(a)->velocity = {2, 0, 0};
        shape(a)->dynamic_friction = 0.2f;
        shape(b)->dynamic_friction = 0.6f;
        world->step.contacts = nullptr;
        phys_shape_pair_collide(a.shape, b.shape, world, 100.0f);
        ASSERT_EQ(contact_count(), 1u);
        const PhysContactNode *c = world->step.contacts;
        EXPECT_EQ(c->body_a, body(a));
        EXPECT_FLOAT_EQ(c->normal_force, -25.0f);
        EXPECT_NEAR(c->normal_velocity, k.approach, 1e-5f) << k.previous_x;
        // Two particles' friction acts in the position solve: the node carries none.
        EXPECT_FLOAT_EQ(c->dynamic_friction, 0.0f);
        phys_remove_body_shape(world, a);
        phys_remove_body_shape(world, b);
    }
}

TEST_F(CollisionFixture, DegeneratePairsMoveNothingAndStayFinite) {
    world->settings.record_contacts = 1;
    // Coincident centres: no direction, no contact.
    PhysBodyShape a = sphere({1, 1, 1}, 0.5f, 1.0f);
    PhysBodyShape b = sphere({1, 1, 1}, 0.5f, 1.0f);
    phys_shape_pair_collide(a.shape, b.shape, world, 100.0f);
    EXPECT_EQ(body(a)->position.x, 1.0f);
    EXPECT_EQ(contact_count(), 0u);
    // Two immovable particles: recorded with a zero normal force, nothing moves.
    PhysBodyShape c = sphere({5, 0, 0}, 1.0f, 0.0f);
    PhysBodyShape d = sphere({6, 0, 0}, 1.0f, 0.0f);
    phys_shape_pair_collide(c.shape, d.shape, world, 100.0f);
    EXPECT_EQ(body(c)->position.x, 5.0f);
    EXPECT_EQ(body(d)->position.x, 6.0f);
    ASSERT_EQ(contact_count(), 1u);
    EXPECT_EQ(world->step.contacts->normal_force, 0.0f);
    // The velocity pass on that contact leaves both velocities finite and unchanged.
    body(d)->velocity = {-3, 0, 0};
    phys_world_contact_velocities(world, 0.01f);
    EXPECT_EQ(body(d)->velocity.x, -3.0f);
    EXPECT_TRUE(std::isfinite(body(c)->velocity.x));
}

TEST_F(CollisionFixture, FilterNeedsEachMaskToMeetTheOtherGroup) {
    struct Case {
        u32 group_a, mask_a, group_b, mask_b;
        bool collide;
    } cases[] = {
        {1, 2, 2, 1, true},  {1, 2, 4, 1, false},  // A's mask misses B's group
        {1, 2, 2, 4, false},                       // B's mask misses A's group
        {3, 3, 1, 1, true},  {0xFFFFFFFFu, 0xFFFFFFFFu, 8, 0, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.group_a * 1000 + k.mask_a);
        PhysBodyShape a = sphere({0, 0, 0}, 1.0f, 1.0f);
        PhysBodyShape b = sphere({1.5f, 0, 0}, 1.0f, 1.0f);
        shape(a)->collision_group = k.group_a;
        shape(a)->collision_mask = k.mask_a;
        shape(b)->collision_group = k.group_b;
        shape(b)->collision_mask = k.mask_b;
        phys_shape_pair_collide(a.shape, b.shape, world, 100.0f);
        EXPECT_EQ(body(a)->position.x != 0.0f, k.collide);
        phys_remove_body_shape(world, a);
        phys_remove_body_shape(world, b);
    }
}

TEST_F(CollisionFixture, StaleHandlesAndStaticRigidPairsAreSkipped) {
    PhysBodyShape a = sphere({0, 0, 0}, 1.0f, 1.0f);
    PhysBodyShape b = sphere({1.5f, 0, 0}, 1.0f, 1.0f);
    PhysHandle stale = b.shape;
    phys_remove_body_shape(world, b);
    phys_shape_pair_collide(a.shape, stale, world, 100.0f);
    EXPECT_EQ(body(a)->position.x, 0.0f);
    // Two rigid bodies that cannot move are not even tested: no node.
    PhysBodyShape r1 = sphere({0, 5, 0}, 1.0f, 0.0f, 0);
    PhysBodyShape r2 = sphere({1.5f, 5, 0}, 1.0f, 0.0f, 0);
    phys_shape_pair_collide(r1.shape, r2.shape, world, 100.0f);
    EXPECT_EQ(contact_count(), 0u);
}

TEST(PhysicsCombine, RulesPickMinMaxMeanOrFirst) {
    EXPECT_EQ(phys_combine(0, 0.2f, 0.6f), 0.2f);
    EXPECT_EQ(phys_combine(0, 0.6f, 0.2f), 0.2f);
    EXPECT_EQ(phys_combine(1, 0.2f, 0.6f), 0.6f);
    EXPECT_FLOAT_EQ(phys_combine(2, 0.2f, 0.6f), 0.4f);
    EXPECT_EQ(phys_combine(7, 0.6f, 0.2f), 0.6f);
}

// ---- static friction in the point contact --------------------------------------

// A rigid sphere sliding slowly across a static one keeps its tangential position when
// static friction is high and slides when it is low.
TEST_F(CollisionFixture, StaticFrictionUndoesSmallTangentialMotion) {
    for (f32 mu : {10.0f, 0.01f}) {
        PhysBodyShape floor = sphere({0, -1, 0}, 1.0f, 0.0f, 0);
        PhysBodyShape ball = sphere({0.05f, 0.9f, 0}, 1.0f, 1.0f, 0);
        // As the predict phase leaves them: the floor still, the ball moved 0.05 along x.
        body(floor)->previous_position = body(floor)->position;
        body(floor)->previous_orientation = body(ball)->previous_orientation = quat_identity();
        body(ball)->previous_position = {0, 0.9f, 0};
        shape(ball)->static_friction = shape(floor)->static_friction = mu;
        phys_shape_pair_collide(floor.shape, ball.shape, world, 100.0f);
        f32 x = body(ball)->position.x;
        if (mu > 1.0f)
            EXPECT_NEAR(x, 0.0f, 0.01f);
        else
            EXPECT_GT(x, 0.04f);
        phys_remove_body_shape(world, floor);
        phys_remove_body_shape(world, ball);
    }
}

// A particle pressed 4 mm into a still floor (normal +y, inverse mass 2), having moved
// along x in this substep: the normal correction lifts it by the depth, and static
// friction (mu_s = 0.5, so a cone of 2 mm) takes back a 1 mm slide but not a 3 mm one. A
// particle with no inverse mass stays put. The bounce speed is the approach speed for a
// contact that was open when the substep began, and 0 for one that was already closed.
// The four-lane form gives the single lane's bits.
TEST(StillContactKernel, NormalCorrectionFrictionConeAndImpactSpeed) {
    struct Case {
        f32 slide, w, fall;  // x motion, inverse mass, y motion in this substep
        f32 want_x, want_y, want_dl, want_impact;
    };
    constexpr f32 y0 = 0.0309f - 0.004f, v = -1.5f;
    const Case cases[] = {
        {0.001f, 2.0f, -0.01f, 0.0f, y0 + 0.004f, -0.002f, 1.5f},    // inside the cone, an impact
        {0.003f, 2.0f, -0.01f, 0.003f, y0 + 0.004f, -0.002f, 1.5f},  // outside: keeps sliding
        {0.001f, 2.0f, 0.0f, 0.0f, y0 + 0.004f, -0.002f, 0.0f},      // resting: no bounce
        {0.001f, 0.0f, -0.01f, 0.001f, y0, 0.0f, 1.5f},              // immovable
    };
    f32 lanes[4][5];
    for (u32 i = 0; i < 4; i++) {
        const Case &c = cases[i];
        const LaneStillContact<f32> r =
            lane_still_contact<f32, bool>(c.slide, y0, 0.0f, 0.0f, y0 - c.fall, 0.0f, 0.0f, v, 0.0f, c.w,
                                          0.0f, 1.0f, 0.0f, 0.004f, 0.0f, 0.5f, PHYS_CONTACT_MARGIN);
        EXPECT_NEAR(r.x, c.want_x, 1e-6f) << "case " << i;
        EXPECT_NEAR(r.y, c.want_y, 1e-6f) << "case " << i;
        EXPECT_EQ(r.z, 0.0f) << "case " << i;
        EXPECT_NEAR(r.dl_n, c.want_dl, 1e-7f) << "case " << i;
        EXPECT_EQ(r.impact_speed, c.want_impact) << "case " << i;
        const f32 got[5] = {r.x, r.y, r.z, r.dl_n, r.impact_speed};
        memcpy(lanes[i], got, sizeof got);
    }
#if defined(__SSE2__)
    auto lane4 = [&](f32 (*f)(const Case &)) {
        return LaneF4{_mm_setr_ps(f(cases[0]), f(cases[1]), f(cases[2]), f(cases[3]))};
    };
    const LaneF4 zero = lane_f4(0.0f);
    const LaneStillContact<LaneF4> r4 = lane_still_contact<LaneF4, LaneM4>(
        lane4([](const Case &c) { return c.slide; }), lane_f4(y0), zero, zero,
        lane4([](const Case &c) { return y0 - c.fall; }), zero, zero, lane_f4(v), zero,
        lane4([](const Case &c) { return c.w; }), zero, lane_f4(1.0f), zero, lane_f4(0.004f), zero,
        lane_f4(0.5f), lane_f4(PHYS_CONTACT_MARGIN));
    alignas(16) f32 out[5][4];
    const LaneF4 outs[5] = {r4.x, r4.y, r4.z, r4.dl_n, r4.impact_speed};
    for (u32 k = 0; k < 5; k++) _mm_store_ps(out[k], outs[k].v);
    for (u32 i = 0; i < 4; i++)
        for (u32 k = 0; k < 5; k++) EXPECT_EQ(memcmp(&out[k][i], &lanes[i][k], 4), 0) << i << " " << k;
#endif
}

// ---- ground --------------------------------------------------------------------

TEST_F(CollisionFixture, FallingSphereRestsOnTheGroundWithoutSliding) {
    world->settings.ground_enabled = 1;
    world->settings.ground_height = -0.5f;
    world->settings.substeps = 4;
    PhysBodyShape s = sphere({0, 0, 0}, 0.25f, 1.0f, 0);
    shape(s)->dynamic_friction = 1.0f;
    body(s)->velocity = {3, 0, 2};
    for (int i = 0; i < 60; i++) phys_world_step(world, 1.0f / 60.0f);
    EXPECT_NEAR(body(s)->position.y, -0.25f, 1e-5f);
    EXPECT_NEAR(body(s)->velocity.y, 0.0f, 1e-4f);
    EXPECT_EQ(body(s)->velocity.x, 0.0f);
    EXPECT_EQ(body(s)->velocity.z, 0.0f);
}

// While no listed particle is near the plane, the pass tests only the other shapes; once
// one is (the particle dropped lower), every shape again. Either way the bodies end as
// with substep callbacks, which always take every shape in slot order.
TEST(GroundPass, ShapesAwayFromThePlaneChangeNothing) {
    physics_test_thread_ctx();
    auto particle = [](PhysWorld *w, Vec3 p, u32 gravity_disabled) {
        PhysSphereDesc d{};
        d.mass = 1.0f;
        d.position = p;
        d.radius = 0.01f;
        d.is_particle = 1;
        const PhysHandle body = phys_add_sphere(w, d).body;
        phys_body_get(w, body)->gravity_disabled = gravity_disabled;
        return body;
    };
    auto run = [&](bool callbacks) {
        PhysWorld *w = phys_world_create(PhysWorldDesc{});
        w->settings.ground_enabled = 1;
        w->settings.ground_height = 0.0f;
        w->settings.substeps = 8;
        for (u32 i = 0; i < 6; i++) particle(w, Vec3{0.05f * i, 2.0f, 0.0f}, 1);
        PhysBoxDesc d{};
        d.mass = 1.0f;
        d.half_extents = {0.2f, 0.1f, 0.3f};
        d.orientation = quat_from_axis_angle(Vec3{0.70710678f, 0, 0.70710678f}, 0.3f);
        d.position = {1.0f, 0.3f, 0.0f};
        const PhysHandle box = phys_add_box(w, d).body;
        const PhysHandle low = particle(w, Vec3{-1.0f, 0.6f, 0.0f}, 0);
        for (u32 i = 0; i < 6; i++) particle(w, Vec3{0.05f * i, 2.5f, 0.0f}, 1);
        if (callbacks)
            phys_set_pre_substep_callback(
                w, [](PhysWorld *, u32, u32, f32, void *) {}, nullptr);
        for (int i = 0; i < 40; i++) phys_world_step(w, 1.0f / 60.0f);
        EXPECT_NEAR(phys_body_get(w, low)->position.y, 0.01f, 1e-3f);  // the dropped particle landed
        EXPECT_LT(phys_body_get(w, box)->position.y, 0.3f);            // and the box fell onto the plane
        EXPECT_GT(phys_body_get(w, box)->position.y, 0.05f);
        return w;
    };
    PhysWorld *fast = run(false), *plain = run(true);
    ASSERT_EQ(fast->bodies.count, plain->bodies.count);
    EXPECT_EQ(memcmp(fast->bodies.items, plain->bodies.items, sizeof(PhysBody) * fast->bodies.count), 0);
    phys_world_destroy(fast);
    phys_world_destroy(plain);
}

// The plane is a static surface met through the point contact: a penetrating sphere is
// lifted onto it at its lowest point, a polyhedron at the vertices below it (not its
// bounding sphere), and each contact is recorded with the shape's own friction and
// restitution.
TEST_F(CollisionFixture, GroundPassResolvesPenetrationAsContacts) {
    world->settings.ground_enabled = 1;
    world->settings.ground_height = 0.0f;
    const f32 r = 0.5f;
    struct Case {
        f32 y;
        f32 mass;
        f32 expected_y;
        u32 contacts;
    } cases[] = {
        {0.2f, 1.0f, 0.5f, 1},    // penetrating: lifted to rest on the plane
        {0.6f, 1.0f, 0.6f, 0},    // above: untouched
        {-3.0f, 0.0f, -3.0f, 0},  // immovable: left where it is
    };
    for (const Case &k : cases) {
        PhysBodyShape s = sphere({1, k.y, 2}, r, k.mass, 0);
        body(s)->restitution = 0.4f;
        shape(s)->dynamic_friction = 0.7f;
        world->step.contacts = nullptr;
        world->step.rigid_contacts = nullptr;
        phys_world_collide_ground(world, 100.0f);
        EXPECT_NEAR(body(s)->position.y, k.expected_y, 1e-6f) << k.y;
        EXPECT_EQ(body(s)->position.x, 1.0f);
        u32 count = 0;
        for (PhysContactNode *c = world->step.contacts; c; c = c->next, count++) {
            EXPECT_EQ(c->dynamic_friction, 0.7f);
            EXPECT_EQ(c->restitution, 0.4f);
            EXPECT_EQ(c->normal.y, -1.0f);
        }
        EXPECT_EQ(count, k.contacts) << k.y;
        phys_remove_body_shape(world, s);
    }
    // A unit cube turned 45 degrees about z stands on an edge: its two lowest vertices sink
    // 0.1 into the plane and are lifted out; its bounding sphere would have lifted it to 0.87.
    PhysBoxDesc d{};
    d.mass = 1.0f;
    d.half_extents = {0.5f, 0.5f, 0.5f};
    d.orientation = quat_from_axis_angle(Vec3{0, 0, 1}, 0.78539816f);
    d.position = {0, 0.70710678f - 0.1f, 0};
    PhysBodyShape box = phys_add_box(world, d);
    world->step.contacts = nullptr;
    world->step.rigid_contacts = nullptr;
    phys_world_collide_ground(world, 100.0f);
    const PhysBody *b = phys_body_get(world, box.body);
    f32 lowest = INFINITY;
    for (int sx = -1; sx <= 1; sx += 2)
        for (int sy = -1; sy <= 1; sy += 2)
            lowest =
                fminf(lowest, b->position.y + quat_rotate(b->orientation, Vec3{0.5f * sx, 0.5f * sy, 0}).y);
    EXPECT_NEAR(lowest, 0.0f, 0.02f);
    EXPECT_LT(b->position.y, 0.75f);
    EXPECT_GE(world->step.rigid_contacts ? 1 : 0, 1);
}

// ---- contact velocity pass -----------------------------------------------------

struct VelocityFixture : CollisionFixture {
    PhysBodyShape ball, floor;
    void SetUp() override {
        CollisionFixture::SetUp();
        ball = sphere({0, 1, 0}, 0.5f, 1.0f);
        floor = sphere({0, 0, 0}, 0.5f, 0.0f);
        body(ball)->restitution = 0.5f;
        body(floor)->restitution = 0.5f;
    }
    // A contact from the ball down to the floor, as the narrow phase would record it.
    void push(f32 normal_velocity, f32 normal_force, f32 friction) {
        push_with(normal_velocity, normal_force, friction,
                  phys_combine(world->settings.restitution_combine, body(ball)->restitution,
                               body(floor)->restitution));
    }
    void push_with(f32 normal_velocity, f32 normal_force, f32 friction, f32 restitution) {
        PhysContactNode *c = arena_push_struct_zero<PhysContactNode>(world->substep_arena);
        c->body_a = body(ball);
        c->body_b = body(floor);
        c->normal = {0, -1, 0};
        c->r_a = {0, -0.5f, 0};
        c->r_b = {0, 0.5f, 0};
        c->normal_velocity = normal_velocity;
        c->normal_force = normal_force;
        c->dynamic_friction = friction;
        c->restitution = restitution;
        c->next = world->step.contacts;
        world->step.contacts = c;
    }
};

// Below 2 |g| sdt (0.2 here) a contact never bounces, whatever its restitution.
TEST_F(VelocityFixture, SlowContactStopsWithoutBouncing) {
    body(ball)->restitution = body(floor)->restitution = 1.0f;
    body(ball)->velocity = {0, -0.15f, 0};
    push(0.15f, 0.0f, 0.0f);
    phys_world_contact_velocities(world, 0.01f);
    EXPECT_FLOAT_EQ(body(ball)->velocity.y, 0.0f);
}

TEST_F(VelocityFixture, FastContactBouncesWithCombinedRestitution) {
    body(ball)->velocity = {0, -2, 0};
    push(2.0f, 0.0f, 0.0f);
    phys_world_contact_velocities(world, 0.01f);
    EXPECT_FLOAT_EQ(body(ball)->velocity.y, 1.0f);
    EXPECT_EQ(body(floor)->velocity.y, 0.0f);
}

TEST_F(VelocityFixture, DynamicFrictionRemovesAtMostTheTangentialSpeed) {
    // The friction impulse is at most mu |normal_force| sdt = 0.5 * 100 * 0.01 = 0.5 N s:
    // 0.5 m/s of the 2 m/s slide for the 1 kg ball, 0.125 m/s once it weighs 4 kg.
    body(ball)->velocity = {2, 0, 0};
    push(0.0f, -100.0f, 0.5f);
    phys_world_contact_velocities(world, 0.01f);
    EXPECT_FLOAT_EQ(body(ball)->velocity.x, 1.5f);
    body(ball)->inverse_mass = 0.25f;
    body(ball)->velocity = {2, 0, 0};
    world->step.contacts = nullptr;
    push(0.0f, -100.0f, 0.5f);
    phys_world_contact_velocities(world, 0.01f);
    EXPECT_FLOAT_EQ(body(ball)->velocity.x, 1.875f);
    body(ball)->inverse_mass = 1.0f;
    // A large normal force stops the slide but never reverses it.
    world->step.contacts = nullptr;
    push(0.0f, -1e6f, 0.5f);
    phys_world_contact_velocities(world, 0.01f);
    EXPECT_NEAR(body(ball)->velocity.x, 0.0f, 1e-6f);
}

TEST_F(VelocityFixture, SpeedLimitClampsBothBodies) {
    world->settings.speed_limit_length = 0.01f;  // vmax = 0.01 * 1 / 0.01 = 1 m/s
    body(ball)->velocity = {5, 0, 0};
    push(0.0f, 0.0f, 0.0f);
    phys_world_contact_velocities(world, 0.01f);
    EXPECT_FLOAT_EQ(vec3_length(body(ball)->velocity), 1.0f);
}

// ---- the neighbour pair loop ---------------------------------------------------

// A world with the demo's speed limit and cell size and 8 substeps: search radius 0.1236,
// near-pair margin 0.0155.
PhysWorld *pair_test_world() {
    PhysWorldDesc desc{};
    desc.speed_limit_length = 0.01545f;
    desc.particle_cell_size = 0.0618f;
    desc.particle_radius_max = 0.0618f;
    desc.substeps = 8;
    return phys_world_create(desc);
}

PhysBodyShape add_particle(PhysWorld *w, Vec3 p, f32 mass) {
    PhysSphereDesc d{};
    d.mass = mass;
    d.position = p;
    d.radius = 0.03f;
    d.is_particle = 1;
    return phys_add_sphere(w, d);
}

// The reference for the particle pass: every listed pair through the general pair path.
void collide_neighbors_pair_by_pair(PhysWorld *w) {
    for (u32 m = 0; m < w->step.particle_count; m++)
        for (u32 k = w->step.neighbors.offsets[m]; k < w->step.neighbors.offsets[m + 1]; k++)
            phys_shape_pair_collide(w->step.particles[m].shape, w->step.neighbors.handles[k], w, 1e4f);
}

// The pair sets use cached fast paths (resolved particle handles, cached polyhedron axes);
// they must give the same bits as resolving every pair through phys_shape_pair_collide,
// also with particles that are not plain particle spheres mixed in, a particle count that
// is not a multiple of four, static friction against the static table, and a dynamic box
// that moves while the particles are tested against it.
TEST(PhysicsCollidePairs, PairSetsMatchThePairByPairPath) {
    physics_test_thread_ctx();
    PhysWorld *worlds[2];
    for (PhysWorld *&w : worlds) {
        w = pair_test_world();
        w->settings.record_contacts = 1;
        w->settings.dynamic_friction_combine = 2;
        std::mt19937 rng(5);
        std::uniform_real_distribution<f32> jitter(-0.02f, 0.02f);
        for (u32 i = 0; i < 12; i++) {
            for (u32 k = 0; k < 12; k++) {
                PhysSphereDesc d{};
                d.mass = (i + k) % 7 == 0 ? 0.0f : 1.0f;
                d.position = {0.05f * i + jitter(rng), jitter(rng), 0.05f * k + jitter(rng)};
                d.radius = 0.03f;
                d.is_particle = (i * 12 + k) % 13 != 0;  // some small rigid spheres too
                d.dynamic_friction = 0.1f * (f32)(k % 3);
                PhysBodyShape bs = phys_add_sphere(w, d);
                if ((i * 12 + k) % 17 == 0) phys_shape_get(w, bs.shape)->collision_mask = 2;
            }
        }
        // One more, so the particle count is not a multiple of four.
        add_particle(w, {0.61f, 0.02f, 0.13f}, 1.0f);
        PhysBoxDesc table{};
        table.position = {0.3f, -0.19f, 0.3f};
        table.half_extents = {1, 0.2f, 1};
        table.static_friction = 0.3f;
        phys_add_box(w, table);
        PhysBoxDesc block{};
        block.mass = 0.05f;
        block.position = {0.27f, 0.05f, 0.31f};
        block.orientation = quat_from_axis_angle(vec3_normalize({1, 2, 3}), 0.4f);
        block.half_extents = {0.1f, 0.06f, 0.08f};
        block.static_friction = 0.5f;
        phys_add_box(w, block);
        phys_world_step(w, 1.0f / 60.0f);  // builds particles and neighbour lists
        w->step.contacts = nullptr;
        // The step left the particles resting on the table; sink some into it (and take
        // the larger static friction) so the table contacts have depth and friction.
        w->settings.static_friction_combine = 1;
        for (u32 i = 0; i < w->bodies.count; i++) {
            PhysBody *b = (PhysBody *)pool_at(&w->bodies, i);
            if (b->is_particle) b->position.y -= 0.004f * (f32)(i % 3);
            if (b->is_particle && i % 5 == 0) b->position.x += 0.003f;
        }
    }
    ASSERT_GT(worlds[0]->step.neighbors.total, 500u);
    // The step's substeps may have left the near pairs resting (they failed on their first
    // reuse there); these passes are to use them from the first.
    worlds[0]->step.near_pairs_rest = 0;
    // Several passes over the same lists, as the substeps of a step make them: the pair
    // sets keep a list of near pairs between passes, which must give the same bits while
    // particles drift (round 1), when one jumps before a pass (round 2, the list is made
    // again) and when a deep overlap throws particles apart inside a pass (round 2 too, the
    // pass falls back to the whole lists from there on).
    for (u32 round = 0; round < 3; round++) {
        for (PhysWorld *x : worlds) {
            x->step.contacts = nullptr;
            for (u32 i = 0; round > 0 && i < x->bodies.count; i++) {
                PhysBody *b = (PhysBody *)pool_at(&x->bodies, i);
                if (b->is_particle && b->inverse_mass > 0.0f) b->position.z += 0.001f * (f32)(i % 4);
            }
            if (round == 2) {
                // A movable particle put almost on top of an immovable neighbour, halfway
                // down the lists: their contact throws it by nearly two radii, into
                // particles that were too far to be near pairs.
                auto particle = [&](PhysHandle h, bool moves) -> PhysBody * {
                    const PhysShape *sh = (const PhysShape *)pool_get(&x->shapes, h);
                    PhysBody *b = (PhysBody *)pool_get(&x->bodies, sh->body);
                    bool ok = b->is_particle && (b->inverse_mass > 0.0f) == moves && sh->collision_mask != 2;
                    return ok ? b : nullptr;
                };
                PhysBody *a = nullptr, *b = nullptr;
                for (u32 m = x->step.particle_count / 2; m < x->step.particle_count && !b; m++) {
                    a = particle(x->step.particles[m].shape, true);
                    for (u32 k = x->step.neighbors.offsets[m];
                         a && k < x->step.neighbors.offsets[m + 1] && !b; k++)
                        b = particle(x->step.neighbors.handles[k], false);
                }
                ASSERT_NE(b, nullptr);
                a->position = vec3_add(b->position, Vec3{0.004f, 0.001f, 0.002f});
            }
        }
        std::vector<Vec3> before;
        for (u32 i = 0; i < worlds[0]->bodies.count; i++)
            before.push_back(((const PhysBody *)pool_at(&worlds[0]->bodies, i))->position);
        phys_world_collide_pairs(worlds[0], 1e4f);
        PhysWorld *w = worlds[1];
        ASSERT_EQ(w->step.other_shape_count, 2u);
        phys_shape_pair_collide(w->step.other_shapes[0], w->step.other_shapes[1], w, 1e4f);
        for (u32 i = 0; i < w->step.other_shape_count; i++)
            for (u32 p = 0; p < w->step.particle_count; p++)
                phys_shape_pair_collide(w->step.other_shapes[i], w->step.particles[p].shape, w, 1e4f);
        collide_neighbors_pair_by_pair(w);

        u32 moved = 0;
        for (u32 i = 0; i < w->bodies.count; i++) {
            const PhysBody *a = (const PhysBody *)pool_at(&worlds[0]->bodies, i);
            const PhysBody *b = (const PhysBody *)pool_at(&worlds[1]->bodies, i);
            ASSERT_EQ(memcmp(&a->position, &b->position, sizeof(Vec3)), 0)
                << "round " << round << " body " << i;
            moved += memcmp(&a->position, &before[i], sizeof(Vec3)) != 0;
        }
        EXPECT_GT(moved, 10u);
        const PhysContactNode *ca = worlds[0]->step.contacts, *cb = worlds[1]->step.contacts;
        u32 nodes = 0;
        for (; ca && cb; ca = ca->next, cb = cb->next, nodes++) {
            ASSERT_EQ(memcmp(&ca->normal_force, &cb->normal_force, sizeof(f32)), 0);
            ASSERT_EQ(memcmp(&ca->dynamic_friction, &cb->dynamic_friction, sizeof(f32)), 0);
            ASSERT_EQ(ca->body_a,
                      (PhysBody *)pool_at(&worlds[0]->bodies,
                                          (u32)(cb->body_a - (PhysBody *)worlds[1]->bodies.items)));
        }
        EXPECT_EQ(ca, nullptr);
        EXPECT_EQ(cb, nullptr);
        EXPECT_GT(nodes, 10u);
        // The near list served rounds 0 and 1 and was given up inside round 2.
        EXPECT_EQ(worlds[0]->step.near_pairs_valid, round < 2 ? 1u : 0u) << "round " << round;
    }
    for (PhysWorld *x : worlds) phys_world_destroy(x);
}

// Passes over the same lists keep a list of near pairs while particles stay within a
// margin of where they were; the pairs it leaves out must come back whenever a particle
// goes further. b is immovable, a and c movable, all three apart at first (pass 0).
// Pass 1: a is put almost on top of b, and the contact throws it into c, which was too
// far from a's new place to be its near pair. Pass 2 changes nothing. Pass 3: c is moved
// between passes into b, which was too far from it to be a near pair.
TEST(PhysicsCollidePairs, ParticlesMovedPastTheMarginMeetTheirLeftOutPairs) {
    physics_test_thread_ctx();
    PhysWorld *worlds[2];
    for (PhysWorld *&w : worlds) {
        w = pair_test_world();
        w->settings.gravity_y = 0.0f;
        // All three apart and within the search radius of each other.
        for (Vec3 p : {Vec3{0.0f, 0.5f, 0.0f}, Vec3{0.06f, 0.5f, 0.065f}, Vec3{0.105f, 0.5f, 0.0f}})
            add_particle(w, p, p.x == 0.0f ? 0.0f : 1.0f);
        // Far-away particles, so that the candidate cap (the particle count) is no limit.
        for (u32 i = 0; i < 20; i++) add_particle(w, {5.0f + 0.5f * (f32)i, 0.5f, 0.0f}, 1.0f);
        phys_world_step(w, 1.0f / 60.0f);
        // c's list holds b (and a).
        bool c_with_b = false;
        for (u32 k = w->step.neighbors.offsets[2]; k < w->step.neighbors.offsets[3]; k++)
            c_with_b |= phys_handle_equal(w->step.neighbors.handles[k], w->step.particles[0].shape);
        ASSERT_TRUE(c_with_b);
    }
    auto position = [](PhysWorld *w, u32 i) -> Vec3 & {
        return ((PhysBody *)pool_at(&w->bodies, i))->position;
    };
    const Vec3 c_start = position(worlds[0], 2);
    for (u32 pass = 0; pass < 4; pass++) {
        for (PhysWorld *w : worlds) {
            if (pass == 1) position(w, 1) = Vec3{0.004f, 0.5f, 0.0f};
            if (pass == 3) position(w, 2) = Vec3{0.0f, 0.5f, -0.05f};
        }
        const Vec3 c_before = position(worlds[1], 2);
        phys_world_collide_pairs(worlds[0], 1e4f);
        PhysWorld *w = worlds[1];
        collide_neighbors_pair_by_pair(w);
        if (pass == 0) {
            EXPECT_EQ(memcmp(&position(w, 2), &c_start, sizeof(Vec3)), 0) << "nothing touches";
        } else if (pass == 1) {
            EXPECT_GT(position(w, 2).x, c_before.x) << "a, thrown, pushes c";
        } else if (pass == 3) {
            EXPECT_LT(position(w, 2).z, c_before.z) << "b pushes c";
        }
        for (u32 i = 0; i < 3; i++)
            EXPECT_EQ(memcmp(&position(worlds[0], i), &position(worlds[1], i), sizeof(Vec3)), 0)
                << "pass " << pass << " body " << i;
    }
    for (PhysWorld *x : worlds) phys_world_destroy(x);
}

}  // namespace

namespace {

// The contact paths use inline forms of the rigid-body operations for bodies that do not
// rotate; they must match the operations themselves bit for bit.
TEST(PhysicsContactInline, MatchesTheRigidBodyOperations) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<f32> u(-2.0f, 2.0f);
    for (int i = 0; i < 200; i++) {
        PhysBody a{}, b{};
        a.position = {u(rng), u(rng), u(rng)};
        b.position = {u(rng), u(rng), u(rng)};
        a.inverse_mass = i % 5 == 0 ? 0.0f : fabsf(u(rng));
        b.inverse_mass = i % 7 == 0 ? -1.0f : fabsf(u(rng));
        a.orientation = b.orientation = quat_identity();
        Vec3 ra{u(rng), u(rng), u(rng)}, rb{u(rng), u(rng), u(rng)};
        Vec3 n = vec3_normalize({u(rng), u(rng), u(rng)});
        f32 dl = u(rng);
        f32 w1 = phys_generalized_inverse_mass(&a, &b, ra, rb, n),
            w2 = phys_contact_inverse_mass(&a, &b, ra, rb, n);
        ASSERT_EQ(memcmp(&w1, &w2, sizeof w1), 0);
        PhysBody a2 = a, b2 = b;
        phys_point_correction(&a, &b, ra, rb, n, dl);
        phys_contact_point_correction(&a2, &b2, ra, rb, n, dl);
        ASSERT_EQ(memcmp(&a, &a2, sizeof a), 0);
        ASSERT_EQ(memcmp(&b, &b2, sizeof b), 0);
        phys_body_angular_impulse(&a, n, ra);
        phys_contact_angular_impulse(&a2, n, ra);
        ASSERT_EQ(memcmp(&a, &a2, sizeof a), 0);
    }
}

}  // namespace
