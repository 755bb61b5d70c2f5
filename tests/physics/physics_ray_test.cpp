/*
 * Checks ray casts against spheres and boxes, and the list that gathers their hits. Each test
 * starts with a new world, an arena and an empty hit list tied to it. Casts add to the list, so a
 * test that casts repeatedly initialises it again before each cast, then reads the head or asks
 * for the nearest hit. Shapes are cast at one by one, except in the filter test, which casts
 * through the whole world, and the two nearest-hit tests, which push hits by hand.
 */
#include "physics/core/physics_ray.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "physics/build/physics_build.h"

namespace {

struct RayFixture : ::testing::Test {
    PhysWorld *world = nullptr;
    Arena *arena = nullptr;
    PhysRayHitList hits{};

    void SetUp() override {
        world = phys_world_create(PhysWorldDesc{});
        arena = arena_create(4096, "tests/physics/physics_ray_test", 1);
        phys_ray_hits_init(&hits, arena);
    }
    void TearDown() override {
        phys_world_destroy(world);
        arena_destroy(arena);
    }
    PhysBodyShape sphere(Vec3 c, f32 r) {
        PhysSphereDesc d{};
        d.mass = 1.0f;
        d.position = c;
        d.radius = r;
        return phys_add_sphere(world, d);
    }
    // Group and mask default to 0, which no filter can match. Boxes cast at through cast_one are
    // still hit, since that path applies no filter; a box meant for phys_ray_cast has to name
    // both.
    PhysBodyShape box(Vec3 position, Vec3 half_extents, Quat orientation = {0, 0, 0, 1}, u32 group = 0,
                      u32 mask = 0) {
        PhysBoxDesc d{};
        d.position = position;
        d.orientation = orientation;
        d.half_extents = half_extents;
        d.collision_group = group;
        d.collision_mask = mask;
        return phys_add_box(world, d);
    }
    void cast_one(PhysHandle shape, Vec3 o, Vec3 d) {
        phys_ray_cast_shape(world, phys_shape_get(world, shape), shape, &hits, o, d);
    }
};

TEST_F(RayFixture, SphereCases) {
    struct Case {
        const char *name;
        Vec3 o, d;
        u32 count;
        f32 t;
    };
    // t counts multiples of the direction vector, which is not normalised: from z = -5 the surface
    // at -1 is 4 units off, so direction (0, 0, 2) gives t = 2. A sphere yields one hit at most,
    // the first root in front of the origin: from z = 0.5 looking down -z the roots are -0.5 and
    // 1.5, and 1.5 is reported. A ray that just grazes the surface counts as a miss.
    const Case cases[] = {
        {"front", {0, 0, -5}, {0, 0, 1}, 1, 4.0f},
        {"longer direction", {0, 0, -5}, {0, 0, 2}, 1, 2.0f},
        {"from the centre takes the far root", {0, 0, 0}, {0, 0, 1}, 1, 1.0f},
        {"inside off centre", {0, 0, 0.5f}, {0, 0, -1}, 1, 1.5f},
        {"behind", {0, 0, 5}, {0, 0, 1}, 0, 0},
        {"tangent", {1, 0, -5}, {0, 0, 1}, 0, 0},
        {"miss", {2, 0, -5}, {0, 0, 1}, 0, 0},
    };
    PhysBodyShape s = sphere({0, 0, 0}, 1.0f);
    for (const Case &c : cases) {
        phys_ray_hits_init(&hits, arena);
        cast_one(s.shape, c.o, c.d);
        ASSERT_EQ(hits.count, c.count) << c.name;
        if (c.count) {
            EXPECT_FLOAT_EQ(hits.head->t, c.t) << c.name;
            EXPECT_EQ(hits.head->face, 0u) << c.name;
            EXPECT_EQ(hits.head->shape, s.shape) << c.name;
        }
    }
}

TEST_F(RayFixture, SphereUsesItsBodyPosition) {
    PhysBodyShape s = sphere({3, 1, 0}, 0.5f);
    cast_one(s.shape, {3, 1, -4}, {0, 0, 1});
    ASSERT_EQ(hits.count, 1u);
    EXPECT_FLOAT_EQ(hits.head->t, 3.5f);
}

// Face order of a box: -x, +x, -y, +y, -z, +z, four indices each.
TEST_F(RayFixture, BoxAlongEachAxisGivesEntryAndExitFaces) {
    PhysBodyShape b = box({0, 0, 0}, {1, 2, 3});
    struct Case {
        Vec3 o, d;
        u32 entry_face, exit_face;
        f32 entry_t, exit_t;
    };
    // The origins are off centre so that the ray misses the diagonals of the faces and each face
    // reports one hit. In the last row the direction has length 2: from z = -10 the faces at -3
    // and 3 are 7 and 13 units away, hence 3.5 and 6.5.
    const Case cases[] = {
        {{-5, 0.1f, 0.2f}, {1, 0, 0}, 0, 4, 4.0f, 6.0f},
        {{0.1f, 5, 0.2f}, {0, -1, 0}, 12, 8, 3.0f, 7.0f},
        {{0.3f, -0.5f, -10}, {0, 0, 2}, 16, 20, 3.5f, 6.5f},
    };
    for (const Case &c : cases) {
        phys_ray_hits_init(&hits, arena);
        cast_one(b.shape, c.o, c.d);
        ASSERT_EQ(hits.count, 2u);
        PhysRayHit *nearest = phys_ray_hits_nearest(&hits);
        // The order of the list is not relied on: with two hits, the exit is whichever one is not
        // the nearest.
        PhysRayHit *other = nearest == hits.head ? hits.head->next : hits.head;
        EXPECT_EQ(nearest->face, c.entry_face);
        EXPECT_NEAR(nearest->t, c.entry_t, 1e-5f);
        EXPECT_EQ(other->face, c.exit_face);
        EXPECT_NEAR(other->t, c.exit_t, 1e-5f);
    }
}

TEST_F(RayFixture, BoxIsPlacedByItsBodyPose) {
    // A quarter turn about y brings the box's long z extent onto the x axis.
    Quat q = quat_from_axis_angle({0, 1, 0}, 0.5f * MATH_PI);
    PhysBodyShape b = box({10, 0, 0}, {0.5f, 0.5f, 3}, q);
    cast_one(b.shape, {0, 0.1f, 0.1f}, {1, 0, 0});
    ASSERT_EQ(hits.count, 2u);
    // The turned box reaches from x = 7 to 13. Were the orientation ignored, the entry would be at
    // 9.5.
    EXPECT_NEAR(phys_ray_hits_nearest(&hits)->t, 7.0f, 1e-4f);
}

// The face at x = -1 would be met at t = 0, which does not count as a hit, so just the exit
// through +x remains, 2 units on.
TEST_F(RayFixture, RayStartingOnAFaceDoesNotHitThatFace) {
    PhysBodyShape b = box({0, 0, 0}, {1, 1, 1});
    cast_one(b.shape, {-1, 0.3f, -0.4f}, {1, 0, 0});
    ASSERT_EQ(hits.count, 1u);
    EXPECT_EQ(hits.head->face, 4u);
    EXPECT_NEAR(hits.head->t, 2.0f, 1e-6f);
}

TEST_F(RayFixture, RayThroughAFaceDiagonalHitsBothTriangles) {
    PhysBodyShape b = box({0, 0, 0}, {1, 1, 1});
    // Each face's fan diagonal runs through the face centre; the edge tolerance lets
    // both triangles of the entry and of the exit face report the hit.
    cast_one(b.shape, {-5, 0, 0}, {1, 0, 0});
    ASSERT_EQ(hits.count, 4u);
    u32 per_face[6] = {};
    for (PhysRayHit *h = hits.head; h; h = h->next) {
        // A hit names its face by the position of that face's first index, so dividing by 4 gives
        // 0 to 5 in the box's face order.
        per_face[h->face / 4]++;
        EXPECT_FLOAT_EQ(h->t, h->face == 0 ? 4.0f : 6.0f);
    }
    EXPECT_EQ(per_face[0], 2u);
    EXPECT_EQ(per_face[1], 2u);
}

TEST_F(RayFixture, NearestTieGoesToTheLastPushed) {
    // The list does not need real shapes: the handles here are plain labels that tell which hit
    // was chosen.
    phys_ray_hits_push(&hits, 11, 3.0f, 0);
    phys_ray_hits_push(&hits, 12, 1.0f, 0);
    phys_ray_hits_push(&hits, 13, 1.0f, 0);
    phys_ray_hits_push(&hits, 14, 2.0f, 0);
    ASSERT_EQ(hits.count, 4u);
    EXPECT_EQ(phys_ray_hits_nearest(&hits)->shape, 13u);
}

TEST_F(RayFixture, NearestIgnoresUnusableHits) {
    // An empty list and one holding nothing but FLT_MAX, infinity and NaN both give null, so
    // callers have to check the result before using it.
    EXPECT_EQ(phys_ray_hits_nearest(&hits), nullptr);
    phys_ray_hits_push(&hits, 1, FLT_MAX, 0);
    phys_ray_hits_push(&hits, 2, INFINITY, 0);
    phys_ray_hits_push(&hits, 3, NAN, 0);
    EXPECT_EQ(phys_ray_hits_nearest(&hits), nullptr);
    phys_ray_hits_push(&hits, 4, 5.0f, 0);
    phys_ray_hits_push(&hits, 5, NAN, 0);
    EXPECT_EQ(phys_ray_hits_nearest(&hits)->shape, 4u);
}

TEST_F(RayFixture, CastFiltersShapesAndSkipsRemovedOnes) {
    PhysBodyShape all = sphere({0, 0, 0}, 0.5f);  // group and mask all ones
    PhysBodyShape grouped = box({0, 0, 5}, {1, 1, 1}, {0, 0, 0, 1}, 2, 1);
    PhysBodyShape gone = sphere({0, 0, 15}, 0.5f);                            // removed from a middle slot
    PhysBodyShape no_group = box({0, 0, 10}, {1, 1, 1}, {0, 0, 0, 1}, 0, 1);  // group 0: never passes
    phys_shape_remove(world, handle_index(gone.shape));
    (void)no_group;

    // The filter packs the query's group into the low 32 bits and its mask into the high 32. A
    // shape passes when the query group meets the shape's mask and the shape's group meets the
    // query mask. The grouped box (group 2, mask 1) thus fails query mask 1, as 2 & 1 is 0.
    auto shapes_hit = [&](u64 filter) {
        phys_ray_hits_init(&hits, arena);
        phys_ray_cast(world, filter, &hits, {0, 0, -5}, {0, 0, 1});
        // One bit per shape, however many of its triangles were hit: 1 for the sphere, 2 for the
        // grouped box, 4 for anything that should have been skipped.
        u32 seen = 0;
        for (PhysRayHit *h = hits.head; h; h = h->next) {
            if (h->shape == all.shape)
                seen |= 1;
            else if (h->shape == grouped.shape)
                seen |= 2;
            else
                seen |= 4;
        }
        return seen;
    };
    EXPECT_EQ(shapes_hit(0), 0u);
    EXPECT_EQ(shapes_hit(0xFFFFFFFFFFFFFFFFull), 3u);
    // Query group 1 meets only the grouped box's mask bit 0 and the all-ones sphere.
    EXPECT_EQ(shapes_hit(0xFFFFFFFF00000001ull), 3u);
    // Query mask 1 excludes the box of group 2.
    EXPECT_EQ(shapes_hit(0x00000001FFFFFFFFull), 1u);
    // The picking filter (group 0xFFFFFFFE) misses a mask of only bit 0.
    EXPECT_EQ(shapes_hit(0xFFFFFFFFFFFFFFFEull), 1u);
}

}  // namespace
