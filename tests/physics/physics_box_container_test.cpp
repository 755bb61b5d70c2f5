/*
 * Checks the container made of six inward-facing walls, each an immovable body carrying one flat,
 * four-cornered polyhedron shape. A test fills a descriptor, lets phys_add_box_container write the
 * wall handles into the fixture's box, then looks up bodies and shapes in the world by wall
 * number. Walls come in pairs: w / 2 is the axis (0 x, 1 y, 2 z), and an even w lies on the
 * positive side. Expected values are worked out from the half extents.
 */
#include "physics/build/physics_box_container.h"

#include <gtest/gtest.h>

#include <cmath>

#include "physics_test_util.h"

namespace {

// Gives each test its own world, which TearDown destroys along with the walls still in it. box
// holds the handles of the container added last, so the two lookups are meaningful only after
// phys_add_box_container has run.
struct BoxContainerTest : ::testing::Test {
    PhysWorld *world = nullptr;
    PhysBoxContainer box{};
    void SetUp() override {
        physics_test_thread_ctx();
        world = phys_world_create(PhysWorldDesc{});
    }
    void TearDown() override { phys_world_destroy(world); }
    PhysBody *wall_body(int w) { return phys_body_get(world, box.bodies[w]); }
    PhysShape *wall_shape(int w) { return phys_shape_get(world, box.shapes[w]); }
};

void expect_vec3_near(Vec3 got, Vec3 want, const char *what, int w) {
    EXPECT_NEAR(got.x, want.x, 1e-5f) << what << " of wall " << w;
    EXPECT_NEAR(got.y, want.y, 1e-5f) << what << " of wall " << w;
    EXPECT_NEAR(got.z, want.z, 1e-5f) << what << " of wall " << w;
}

TEST_F(BoxContainerTest, WallsSitOnTheFacesAndFaceTheCentre) {
    PhysBoxContainerDesc d{};
    d.half_extents = Vec3{1, 2, 3};
    d.restitution = 0.25f;
    // Four zeros are not a rotation, yet must build the same walls as the identity. The second
    // pass adds six more walls to the same world and overwrites box, so the lookups then reach the
    // new ones.
    const Quat orientations[] = {{0, 0, 0, 0}, {0, 0, 0, 1}};
    for (Quat q : orientations) {
        d.orientation = q;
        phys_add_box_container(&box, world, d);
        const Vec3 position[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 2, 0}, {0, -2, 0}, {0, 0, 3}, {0, 0, -3}};
        const Vec3 normal[6] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
        // Distance from a wall's centre to its corners, from the two half extents it spans: x
        // walls span 2 and 3, giving sqrt(4 + 9); y walls give sqrt(1 + 9), z walls sqrt(1 + 4).
        const f32 radius[3] = {sqrtf(13.0f), sqrtf(10.0f), sqrtf(5.0f)};
        for (int w = 0; w < 6; w++) {
            PhysBody *b = wall_body(w);
            PhysShape *s = wall_shape(w);
            ASSERT_TRUE(b && s);
            expect_vec3_near(b->position, position[w], "position", w);
            EXPECT_EQ(b->orientation.w, 1.0f) << "zero orientation is the identity";
            EXPECT_EQ(b->inverse_mass, 0.0f);
            EXPECT_EQ(b->gravity_disabled, 1u);
            EXPECT_EQ(b->restitution, 0.25f);
            EXPECT_EQ(s->kind, (u32)PHYS_SHAPE_POLYHEDRON);
            EXPECT_EQ(s->body, box.bodies[w]);
            EXPECT_FLOAT_EQ(s->radius, radius[w / 2]);
            // d sets neither group nor mask, and both must then read as all bits set.
            EXPECT_EQ(s->collision_group, 0xFFFFFFFFu);
            EXPECT_EQ(s->collision_mask, 0xFFFFFFFFu);
            // ASSERT, because the code below indexes the normals, vertices and face indices by
            // these counts.
            ASSERT_EQ(s->face_count, 1u);
            ASSERT_EQ(s->vertex_count, 4u);
            ASSERT_EQ(s->face_index_count, 4u);
            EXPECT_EQ(s->face_vertex_count, 4u);
            expect_vec3_near(s->face_normals[0], normal[w], "normal", w);

            // The face is the full wall, flat in the body frame, counter-clockwise seen
            // from the inside (the side its normal points to).
            int axis = w / 2;
            Vec3 extent = d.half_extents;
            for (u32 k = 0; k < 4; k++) {
                Vec3 v = s->vertices[s->face_indices[k]];
                EXPECT_EQ(vec3_get(v, axis), 0.0f);
                for (int other = 0; other < 3; other++) {
                    if (other == axis) continue;
                    EXPECT_FLOAT_EQ(fabsf(vec3_get(v, other)), vec3_get(extent, other));
                }
                Vec3 p0 = s->vertices[s->face_indices[k]];
                Vec3 p1 = s->vertices[s->face_indices[(k + 1) % 4]];
                Vec3 p2 = s->vertices[s->face_indices[(k + 2) % 4]];
                // The cross product of successive edges points to the side that sees a
                // counter-clockwise turn, so it must agree with the normal. The indices wrap: k =
                // 3 takes corners 3, 0 and 1.
                Vec3 turn = vec3_cross(vec3_sub(p1, p0), vec3_sub(p2, p1));
                EXPECT_GT(vec3_dot(turn, s->face_normals[0]), 0.0f) << "winding of wall " << w;
            }
        }
    }
}

TEST_F(BoxContainerTest, FilterGivenIsKept) {
    PhysBoxContainerDesc d{};
    d.half_extents = Vec3{1, 1, 1};
    d.collision_group = 2;
    // A zero mask beside a nonzero group must stay zero, not turn into all bits set.
    d.collision_mask = 0;
    phys_add_box_container(&box, world, d);
    for (int w = 0; w < 6; w++) {
        EXPECT_EQ(wall_shape(w)->collision_group, 2u);
        EXPECT_EQ(wall_shape(w)->collision_mask, 0u);
    }
}

TEST_F(BoxContainerTest, RotatedContainerTurnsItsWallsWithIt) {
    PhysBoxContainerDesc d{};
    d.position = Vec3{5, 1, -2};
    d.half_extents = Vec3{1, 2, 3};
    d.orientation = quat_from_axis_angle(vec3_normalize(Vec3{1, 1, 0}), 0.7f);
    phys_add_box_container(&box, world, d);
    for (int w = 0; w < 6; w++) {
        PhysBody *b = wall_body(w);
        PhysShape *s = wall_shape(w);
        EXPECT_FLOAT_EQ(b->orientation.x, d.orientation.x) << w;
        EXPECT_FLOAT_EQ(b->orientation.w, d.orientation.w) << w;
        // In world space every wall corner lies on the rotated box's face, and the
        // normal points from the face to the centre.
        int axis = w / 2;
        f32 h = vec3_get(d.half_extents, axis);
        Vec3 world_normal = quat_rotate(b->orientation, s->face_normals[0]);
        for (u32 k = 0; k < 4; k++) {
            Vec3 corner = vec3_add(b->position, quat_rotate(b->orientation, s->vertices[k]));
            // Back in box coordinates the corner's sizes must be 1, 2 and 3. On the wall's own
            // axis that comes from the body position, since the vertices are flat there.
            Vec3 local = quat_rotate_inverse(d.orientation, vec3_sub(corner, d.position));
            for (int i = 0; i < 3; i++) {
                EXPECT_NEAR(fabsf(vec3_get(local, i)), vec3_get(d.half_extents, i), 1e-4f) << w << "," << k;
            }
        }
        Vec3 to_centre = vec3_sub(d.position, b->position);
        // With a unit normal the projection is the centre's distance from the wall, 2 for wall 2;
        // an outward normal would give -2.
        EXPECT_NEAR(vec3_dot(to_centre, world_normal), h, 1e-4f) << w;
    }
}

TEST_F(BoxContainerTest, RemovalReleasesShapesThenBodies) {
    PhysHandle keep = phys_add_static_point(world, Vec3{0, 0, 0});
    PhysBoxContainerDesc d{};
    d.half_extents = Vec3{1, 1, 1};
    phys_add_box_container(&box, world, d);
    // Six walls plus the static point, which adds a body but no shape.
    EXPECT_EQ(physics_test_live(world->bodies), 7u);
    EXPECT_EQ(physics_test_live(world->shapes), 6u);
    phys_remove_box_container(world, box);
    EXPECT_EQ(physics_test_live(world->bodies), 1u);
    EXPECT_EQ(physics_test_live(world->shapes), 0u);
    EXPECT_NE(phys_body_get(world, keep), nullptr);
}

}  // namespace
