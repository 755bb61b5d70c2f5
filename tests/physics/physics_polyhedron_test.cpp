// Polyhedron separating-axis tests and contact points.
#include "physics/core/physics_polyhedron.h"

#include <gtest/gtest.h>

#include <cmath>

#include "physics_test_util.h"

namespace {

struct PolyFixture : ::testing::Test {
    PhysWorld *world = nullptr;
    void SetUp() override {
        physics_test_thread_ctx();
        world = phys_world_create(PhysWorldDesc{});
    }
    void TearDown() override { phys_world_destroy(world); }

    PhysBodyShape box(Vec3 p, Vec3 half, f32 mass, Quat q = Quat{0, 0, 0, 1}) {
        PhysBoxDesc d{};
        d.mass = mass;
        d.position = p;
        d.orientation = q;
        d.half_extents = half;
        PhysBodyShape bs = phys_add_box(world, d);
        settle(bs);
        return bs;
    }
    PhysBodyShape sphere(Vec3 p, f32 radius, f32 mass) {
        PhysSphereDesc d{};
        d.mass = mass;
        d.position = p;
        d.radius = radius;
        d.is_particle = 1;
        PhysBodyShape bs = phys_add_sphere(world, d);
        settle(bs);
        return bs;
    }
    // As the predict phase leaves a body that has not moved this substep.
    void settle(PhysBodyShape bs) {
        PhysBody *b = body(bs);
        b->previous_position = b->position;
        b->previous_orientation = b->orientation;
    }
    PhysBody *body(PhysBodyShape bs) { return phys_body_get(world, bs.body); }
    PhysShape *shape(PhysBodyShape bs) { return phys_shape_get(world, bs.shape); }
    u32 sat(PhysContact *c, PhysBodyShape a, PhysBodyShape b) {
        *c = PhysContact{};
        return phys_sat_polyhedron_polyhedron(c, body(a), body(b), shape(a), shape(b));
    }
    u32 contact_count() const {
        u32 n = 0;
        for (PhysContactNode *c = world->step.contacts; c; c = c->next) n++;
        return n;
    }
};

void expect_vec(Vec3 v, Vec3 e, f32 tol = 1e-5f) {
    EXPECT_NEAR(v.x, e.x, tol);
    EXPECT_NEAR(v.y, e.y, tol);
    EXPECT_NEAR(v.z, e.z, tol);
}

// A box resting on a larger box overlapping by 0.05: the face normal, the overlap as depth;
// the four corners of the upper box's bottom face are the contact points, solved together
// with their own inverse masses: they lift the box out level, and their normal
// multipliers add up to the box's (mass 1 x 0.05 x 100).
TEST_F(PolyFixture, BoxOnLargerBoxRestsOnItsFourCorners) {
    PhysBodyShape base = box({0, 0, 0}, {2, 0.5f, 2}, 0.0f);
    PhysBodyShape top = box({0.3f, 0.95f, -0.2f}, {0.5f, 0.5f, 0.5f}, 1.0f);
    PhysContact c;
    ASSERT_EQ(sat(&c, base, top), 1u);
    expect_vec(c.normal, {0, 1, 0});
    EXPECT_NEAR(c.depth, 0.05f, 1e-6f);
    // Supporting faces: the base's top (+y, face 3) and the upper box's bottom (-y, face 2).
    EXPECT_EQ(c.face_a, 3u * 4u);
    EXPECT_EQ(c.face_b, 2u * 4u);

    // The points themselves, also for a gap within the margin.
    Vec3 n, on_a[8], on_b[8];
    ASSERT_EQ(
        phys_polyhedron_manifold(body(base), body(top), shape(base), shape(top), 0.0f, &n, on_a, on_b, 8),
        4u);
    expect_vec(n, {0, 1, 0});
    for (u32 i = 0; i < 4; i++) {
        EXPECT_NEAR(on_b[i].y, 0.45f, 1e-5f);
        EXPECT_NEAR(fabsf(on_b[i].x - 0.3f), 0.5f, 1e-5f);
        EXPECT_NEAR(vec3_dot(vec3_sub(on_a[i], on_b[i]), n), 0.05f, 1e-5f) << "depth";
    }
    body(top)->position.y = 1.01f;
    EXPECT_EQ(
        phys_polyhedron_manifold(body(base), body(top), shape(base), shape(top), 0.02f, &n, on_a, on_b, 8),
        4u);
    EXPECT_EQ(
        phys_polyhedron_manifold(body(base), body(top), shape(base), shape(top), 0.005f, &n, on_a, on_b, 8),
        0u);
    body(top)->position.y = 0.95f;

    phys_shape_pair_collide(base.shape, top.shape, world, 100.0f);
    u32 nodes = 0;
    f32 total = 0.0f;
    for (const PhysContactNode *k = world->step.rigid_contacts; k; k = k->next, nodes++) {
        expect_vec(k->normal, {0, 1, 0});
        EXPECT_NEAR(k->r_b.y, -0.5f, 1e-3f);
        total += k->normal_force;
    }
    EXPECT_EQ(nodes, 4u);
    EXPECT_NEAR(total, -5.0f, 0.1f);
    expect_vec(body(top)->position, {0.3f, 1.0f, -0.2f}, 1e-3f);
    EXPECT_GT(quat_rotate(body(top)->orientation, {0, 1, 0}).y, 0.9999f);
    expect_vec(body(base)->position, {0, 0, 0});

    // The other order reports the same contact seen from the upper box.
    body(top)->position.y = 0.95f;
    PhysContact r;
    ASSERT_EQ(sat(&r, top, base), 1u);
    expect_vec(r.normal, {0, -1, 0});
}

// Two unit cubes with crossed ridges (one turned about z, the other about x): every face
// normal sees overlap, only the edge x edge direction (y) separates them.
TEST_F(PolyFixture, EdgeEdgeAxisSeparatesCrossedRidges) {
    Quat about_z = quat_from_axis_angle({0, 0, 1}, MATH_PI / 4);
    Quat about_x = quat_from_axis_angle({1, 0, 0}, MATH_PI / 4);
    f32 ridge = 0.5f * sqrtf(2.0f);
    PhysBodyShape low = box({0, 0, 0}, {0.5f, 0.5f, 0.5f}, 1.0f, about_z);
    PhysBodyShape high = box({0, 2 * ridge + 0.05f, 0}, {0.5f, 0.5f, 0.5f}, 1.0f, about_x);
    PhysContact c;
    EXPECT_EQ(sat(&c, low, high), 0u);
    // Either box's face axes alone would call this a contact (the face-only test projects
    // the other shape by its own kind, so it serves as a face-axes check here).
    EXPECT_EQ(phys_sat_polyhedron_sphere(&c, body(low), body(high), shape(low), shape(high)), 1u);
    EXPECT_EQ(phys_sat_polyhedron_sphere(&c, body(high), body(low), shape(high), shape(low)), 1u);

    // Pushed 0.05 into each other the ridges touch along y.
    body(high)->position.y = 2 * ridge - 0.05f;
    ASSERT_EQ(sat(&c, low, high), 1u);
    expect_vec(c.normal, {0, 1, 0}, 1e-4f);
    EXPECT_NEAR(c.depth, 0.05f, 1e-4f);
    // Their contact points: one pair, where the ridges cross.
    Vec3 n, on_a[8], on_b[8];
    ASSERT_EQ(
        phys_polyhedron_manifold(body(low), body(high), shape(low), shape(high), 0.0f, &n, on_a, on_b, 8),
        1u);
    expect_vec(n, {0, 1, 0}, 1e-4f);
    expect_vec(on_a[0], {0, ridge, 0}, 1e-3f);
    EXPECT_NEAR(vec3_dot(vec3_sub(on_a[0], on_b[0]), n), 0.05f, 1e-4f);
}

// Only face axes are tested against a sphere: one beside a corner, inside every face
// slab but outside the box, is reported in contact. That is the accepted cost of the
// cheap test, and this pins it down.
TEST_F(PolyFixture, SphereBesideACornerCountsAsTouching) {
    PhysBodyShape b = box({0, 0, 0}, {0.5f, 0.5f, 0.5f}, 0.0f);
    PhysBodyShape s = sphere({0.65f, 0.65f, 0.65f}, 0.2f, 1.0f);
    ASSERT_GT(vec3_length(vec3_sub(body(s)->position, {0.5f, 0.5f, 0.5f})), 0.2f);
    PhysContact c{};
    EXPECT_EQ(phys_sat_polyhedron_sphere(&c, body(b), body(s), shape(b), shape(s)), 1u);
    EXPECT_NEAR(c.depth, 0.05f, 1e-5f);
    // Just past the slabs on one axis there is no contact.
    body(s)->position.x = 0.71f;
    EXPECT_EQ(phys_sat_polyhedron_sphere(&c, body(b), body(s), shape(b), shape(s)), 0u);
}

// A sphere on a box face: its deepest point is its contact point, the box's point lies
// `depth` away along the normal. Both argument orders give the same contact.
TEST_F(PolyFixture, SphereOnBoxFaceInEitherOrder) {
    for (bool sphere_first : {true, false}) {
        SCOPED_TRACE(sphere_first);
        world->step.contacts = nullptr;
        PhysBodyShape b = box({0, 0, 0}, {0.5f, 0.5f, 0.5f}, 0.0f);
        PhysBodyShape s = sphere({0.1f, 0.65f, 0}, 0.2f, 1.0f);
        if (sphere_first)
            phys_shape_pair_collide(s.shape, b.shape, world, 100.0f);
        else
            phys_shape_pair_collide(b.shape, s.shape, world, 100.0f);
        ASSERT_EQ(contact_count(), 1u);
        const PhysContactNode *n = world->step.contacts;
        // Resolved with the box as A either way (the sphere-first entry swaps).
        EXPECT_EQ(n->body_a, body(b));
        expect_vec(n->normal, {0, 1, 0});
        expect_vec(n->r_b, {0, -0.2f, 0});
        expect_vec(n->r_a, {0.1f, 0.5f, 0});
        expect_vec(body(s)->position, {0.1f, 0.7f, 0});
        phys_remove_body_shape(world, b);
        phys_remove_body_shape(world, s);
    }
}

TEST_F(PolyFixture, SeparatedBoxAndSphereDoNothing) {
    PhysBodyShape b = box({0, 0, 0}, {0.5f, 0.5f, 0.5f}, 0.0f);
    PhysBodyShape s = sphere({0, 0.75f, 0}, 0.2f, 1.0f);
    phys_shape_pair_collide(b.shape, s.shape, world, 100.0f);
    EXPECT_EQ(contact_count(), 0u);
    EXPECT_EQ(body(s)->position.y, 0.75f);
}

// A tilted box resting on one edge: the edge is clipped against the base's top face, and
// its two ends inside the face are the contact points.
TEST_F(PolyFixture, TiltedBoxTouchesAlongItsEdge) {
    PhysBodyShape base = box({0, 0, 0}, {1, 0.5f, 0.25f}, 0.0f);
    Quat tilt = quat_from_axis_angle({0, 0, 1}, MATH_PI / 4);
    f32 corner = 0.5f * sqrtf(2.0f);
    PhysBodyShape top = box({0, 0.5f + corner - 0.02f, 0}, {0.5f, 0.5f, 0.5f}, 1.0f, tilt);
    Vec3 n, on_a[8], on_b[8];
    ASSERT_EQ(
        phys_polyhedron_manifold(body(base), body(top), shape(base), shape(top), 0.0f, &n, on_a, on_b, 8),
        2u);
    expect_vec(n, {0, 1, 0}, 1e-4f);
    // The box's lower edge runs along z over [-0.5, 0.5]; the base spans z in [-0.25, 0.25].
    f32 z[2] = {on_b[0].z, on_b[1].z};
    EXPECT_NEAR(fminf(z[0], z[1]), -0.25f, 1e-4f);
    EXPECT_NEAR(fmaxf(z[0], z[1]), 0.25f, 1e-4f);
    for (u32 i = 0; i < 2; i++) {
        expect_vec(Vec3{on_b[i].x, on_b[i].y, 0}, {0, 0.48f, 0}, 1e-4f);
        expect_vec(on_a[i], {0, 0.5f, on_b[i].z}, 1e-4f);
    }
}

}  // namespace
