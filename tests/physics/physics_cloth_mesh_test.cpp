/*
 * Checks that a cloth built from vertices, an edge list and rings of constraint templates gets the
 * right particles, spheres and distance constraints. The builder walks outward from each vertex,
 * and every template matching a reached vertex adds its compliance to that pair's single
 * constraint, so the expected numbers below count walks. The fixture makes a fresh world for each
 * test, `build` fills `cloth` with handles, and the accessors look those handles up in the world.
 * The pair table and the edge extraction are tested without the fixture, so they set up the thread
 * context themselves.
 */
#include "physics/build/physics_cloth_mesh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "physics/build/physics_mesh_edges.h"
#include "physics_test_util.h"

namespace {

struct ClothMeshTest : ::testing::Test {
    PhysWorld *world = nullptr;
    // Holds the handles of the latest build only. A second build in the same test overwrites them,
    // and the accessors then see just the new cloth.
    PhysCloth cloth{};
    void SetUp() override {
        physics_test_thread_ctx();
        world = phys_world_create(PhysWorldDesc{});
    }
    void TearDown() override { phys_world_destroy(world); }

    // The index counts within the cloth's own handle list, not the world's pool. For particles and
    // shapes it is the vertex number; for constraints it follows the builder's order.
    PhysConstraint *constraint(u32 k) { return phys_constraint_get(world, cloth.constraints[k]); }
    PhysShape *shape(u32 k) { return phys_shape_get(world, cloth.shapes[k]); }
    PhysBody *particle(u32 k) { return phys_body_get(world, cloth.particles[k]); }

    // One-ring cloth over `vertices` / `edges`; returns what went to stderr.
    std::string build(PhysClothMeshDesc d) {
        // Stderr is captured because the builder's warnings are part of what is tested: an empty
        // string means it had nothing to report.
        testing::internal::CaptureStderr();
        phys_add_cloth_mesh(&cloth, world, d);
        return testing::internal::GetCapturedStderr();
    }
};

// A template is a compliance, an any-direction flag and a direction. With the flag at 1 the
// direction is ignored, so the pair matches from both ends.
const PhysConstraintTemplate kAnyDirection[] = {{0.001f, 1, {0, 0, 0}}};
const PhysConstraintTemplate *const kAnyRing[] = {kAnyDirection};
// With the flag at 0 the direction from the starting vertex to the reached one must match, here
// +x.
const PhysConstraintTemplate kAlongX[] = {{0.001f, 0, {1, 0, 0}}};
const PhysConstraintTemplate *const kXRing[] = {kAlongX};
const i32 kOne[] = {1};

// The result only points at the caller's arrays, so they must stay alive until the build.
// `edge_entries` counts indices, two for each edge.
PhysClothMeshDesc one_ring(const Vec3 *vertices, u32 n, const u32 *edges, u32 edge_entries,
                           const PhysConstraintTemplate *const *ring = kAnyRing) {
    PhysClothMeshDesc d{};
    d.mass = 1.0f;
    d.radius = 0.001f;
    d.vertices = vertices;
    d.vertex_count = n;
    d.edges = edges;
    d.edge_index_count = edge_entries;
    d.ring_templates = ring;
    d.ring_template_counts = kOne;
    d.ring_count = 1;
    d.buckets_per_vertex = 1;
    return d;
}

TEST(PairTable, UnorderedPairsShareOneEntryInTheirDjb2Bucket) {
    // djb2 of 0: four zero bytes, 5381 * 33^4.
    EXPECT_EQ(phys_pair_hash(0), 5381ull * 33 * 33 * 33 * 33);
    // Bytes are taken from the least significant one: 1 differs from 1 << 24.
    EXPECT_EQ(phys_pair_hash(1), ((5381ull * 33 + 1) * 33) * 33 * 33);
    // The 1 sits in the last byte hashed, so it is added after the final multiplication and
    // nothing scales it.
    EXPECT_EQ(phys_pair_hash(1u << 24), 5381ull * 33 * 33 * 33 * 33 + 1);

    physics_test_thread_ctx();
    ScratchScope scratch;
    PhysPairTable t{};
    t.arena = scratch.arena();
    t.bucket_count = 7;
    // The buckets must start as null, since a null head stands for an empty chain.
    t.buckets = arena_push_array_zero<PhysPairEntry *>(t.arena, 7);
    // A lookup of an unknown pair creates its entry, with zero compliance and the ends in the
    // order asked for.
    PhysPairEntry *e = phys_pair_table_get(&t, 3, 5);
    EXPECT_EQ(t.count, 1u);
    EXPECT_EQ(e->a, 3u);
    EXPECT_EQ(e->b, 5u);
    EXPECT_EQ(e->compliance, 0.0f);
    // Adding the two hashes gives the same sum in either order, which is why (5, 3) finds the
    // bucket of (3, 5).
    EXPECT_EQ(t.buckets[(phys_pair_hash(3) + phys_pair_hash(5)) % 7], e);
    // A value written through the pointer marks the entry, so the later lookups prove they return
    // this one and not a fresh copy.
    e->compliance = 1.5f;
    EXPECT_EQ(phys_pair_table_get(&t, 5, 3), e);
    EXPECT_EQ(phys_pair_table_get(&t, 3, 5), e);
    EXPECT_EQ(t.count, 1u);

    // Another pair in the same bucket goes to the head of the chain.
    u32 bucket = (u32)((phys_pair_hash(3) + phys_pair_hash(5)) % 7);
    // For small indices the hash modulo 7 is 3 + 6x. The pair (3, 5) gives 54 % 7 = 5, and the
    // search passes 6 (0) and 7 (6) to stop at 8, which gives 54 again.
    u32 other = 6;
    while ((phys_pair_hash(0) + phys_pair_hash(other)) % 7 != bucket) other++;
    PhysPairEntry *f = phys_pair_table_get(&t, 0, other);
    EXPECT_EQ(t.count, 2u);
    EXPECT_EQ(t.buckets[bucket], f);
    EXPECT_EQ(f->next, e);
    EXPECT_EQ(phys_pair_table_get(&t, 5, 3)->compliance, 1.5f);
}

// The walk from vertex 0 adds 0.001 and the walk from vertex 1 adds another 0.001, giving 0.002 on
// one constraint.
TEST_F(ClothMeshTest, AnyDirectionTemplateCountsFromBothEnds) {
    const Vec3 v[] = {{0, 0, 0}, {0.3f, 0.4f, 0}};
    const u32 e[] = {0, 1};
    EXPECT_EQ(build(one_ring(v, 2, e, 2)), "");
    ASSERT_EQ(cloth.constraint_count, 1u);
    EXPECT_EQ(constraint(0)->kind, (u32)PHYS_CONSTRAINT_DISTANCE);
    EXPECT_FLOAT_EQ(constraint(0)->compliance, 0.002f);
    EXPECT_FLOAT_EQ(constraint(0)->distance.rest_length, 0.5f);
    EXPECT_EQ(constraint(0)->distance.push_only, 0u);
    // The pair is first met by the walk from vertex 0, which makes that particle `body_a`.
    EXPECT_EQ(constraint(0)->body_a, cloth.particles[0]);
    EXPECT_EQ(constraint(0)->body_b, cloth.particles[1]);
}

// Each vertex has the other as a neighbour twice, so the sum is 2 copies x 2 ends x 0.001 = 0.004,
// still on one constraint.
TEST_F(ClothMeshTest, DuplicateEdgeDoublesRingOne) {
    const Vec3 v[] = {{0, 0, 0}, {1, 0, 0}};
    const u32 e[] = {0, 1, 1, 0};
    build(one_ring(v, 2, e, 4));
    ASSERT_EQ(cloth.constraint_count, 1u);
    EXPECT_FLOAT_EQ(constraint(0)->compliance, 0.004f);
}

// Seen from one end the edge runs along +x, from the other along -x, so only one walk matches and
// the compliance stays at 0.001 instead of doubling.
TEST_F(ClothMeshTest, AxisTemplateMatchesOnlyFromTheEndItPointsAwayFrom) {
    const Vec3 forward[] = {{0, 0, 0}, {1, 0, 0}};
    const Vec3 swapped[] = {{1, 0, 0}, {0, 0, 0}};
    const u32 e[] = {0, 1};
    build(one_ring(forward, 2, e, 2, kXRing));
    ASSERT_EQ(cloth.constraint_count, 1u);
    EXPECT_FLOAT_EQ(constraint(0)->compliance, 0.001f);
    EXPECT_EQ(constraint(0)->body_a, cloth.particles[0]) << "found by the walk from vertex 0";

    build(one_ring(swapped, 2, e, 2, kXRing));
    ASSERT_EQ(cloth.constraint_count, 1u);
    EXPECT_FLOAT_EQ(constraint(0)->compliance, 0.001f);
    EXPECT_EQ(constraint(0)->body_a, cloth.particles[1]) << "found by the walk from vertex 1";

    // A pair no template matches gets no constraint at all.
    const Vec3 along_y[] = {{0, 0, 0}, {0, 1, 0}};
    build(one_ring(along_y, 2, e, 2, kXRing));
    EXPECT_EQ(cloth.constraint_count, 0u);
}

// Directions are compared before scaling and lengths are measured after it: (1, 1, 0) matches the
// diagonal, while the rest length is that of (2, 1, 0), the square root of 5.
TEST_F(ClothMeshTest, ScaleStretchesRestLengthButNotTheMatchedDirection) {
    const Vec3 v[] = {{0, 0, 0}, {1, 1, 0}};
    const u32 e[] = {0, 1};
    const PhysConstraintTemplate diagonal[] = {{0.001f, 0, {0.70710678f, 0.70710678f, 0}}};
    const PhysConstraintTemplate *const ring[] = {diagonal};
    PhysClothMeshDesc d = one_ring(v, 2, e, 2, ring);
    d.scale = Vec3{2, 1, 1};
    build(d);
    ASSERT_EQ(cloth.constraint_count, 1u) << "the unscaled direction (1, 1, 0) matches";
    EXPECT_FLOAT_EQ(constraint(0)->compliance, 0.001f);
    EXPECT_FLOAT_EQ(constraint(0)->distance.rest_length, sqrtf(5.0f));

    const Vec3 unit_x[] = {{0, 0, 0}, {1, 0, 0}};
    d = one_ring(unit_x, 2, e, 2);
    d.scale = Vec3{2, 1, 1};
    build(d);
    EXPECT_FLOAT_EQ(constraint(0)->distance.rest_length, 2.0f);
}

TEST_F(ClothMeshTest, RingsAccumulateOverEveryPathAndStopAtTheCap) {
    // Triangle: from each root, ring 1 reaches both other corners and ring 2 reaches
    // them again through each other, so every pair gets 2 * (c1 + c2).
    const Vec3 v[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const u32 e[] = {0, 1, 1, 2, 2, 0};
    const PhysConstraintTemplate ring1[] = {{1.0f, 1, {}}};
    // The second template fires only for a pair lying along +y from its root. The direction runs
    // from the root to the reached vertex, not along the last edge walked: 0 to 1 to 2 counts as
    // (0, 1, 0).
    const PhysConstraintTemplate ring2[] = {{10.0f, 1, {}}, {100.0f, 0, {0, 1, 0}}};
    const PhysConstraintTemplate *const rings[] = {ring1, ring2};
    const i32 counts[] = {1, 2};
    PhysClothMeshDesc d = one_ring(v, 3, e, 6);
    d.ring_templates = rings;
    d.ring_template_counts = counts;
    d.ring_count = 2;
    build(d);
    ASSERT_EQ(cloth.constraint_count, 3u);
    f32 total = 0;
    for (u32 k = 0; k < 3; k++) {
        PhysConstraint *c = constraint(k);
        // Pool indices serve as vertex numbers here only because this is the first cloth in a
        // fresh world. The later build in this test doesn't rely on that.
        u32 a = handle_index(c->body_a), b = handle_index(c->body_b);
        bool vertical = (a == 0 && b == 2) || (a == 2 && b == 0);
        // (0, 2) is reached along +y from vertex 0 in ring 2 (through vertex 1).
        EXPECT_FLOAT_EQ(c->compliance, vertical ? 122.0f : 22.0f) << a << "-" << b;
        total += c->compliance;
    }
    // 22 + 22 + 122: the +y template counted once, from vertex 0, as the way back from vertex 2
    // runs along -y.
    EXPECT_FLOAT_EQ(total, 166.0f);

    // Twenty rings of compliance 1: in a triangle every depth adds one path per root and
    // pair, so the cap of 8 gives 16 instead of 40.
    PhysConstraintTemplate unit[] = {{1.0f, 1, {}}};
    const PhysConstraintTemplate *many[20];
    i32 many_counts[20];
    for (int r = 0; r < 20; r++) {
        many[r] = unit;
        many_counts[r] = 1;
    }
    d.ring_templates = many;
    d.ring_template_counts = many_counts;
    d.ring_count = 20;
    std::string err = build(d);
    // Going past the cap is reported in exactly one line, however many rings are dropped.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    ASSERT_EQ(cloth.constraint_count, 3u);
    for (u32 k = 0; k < 3; k++) EXPECT_FLOAT_EQ(constraint(k)->compliance, 16.0f);
}

TEST_F(ClothMeshTest, SelfCollisionAtRestLengthensShortPairsUnlessFilteredOut) {
    const Vec3 v[] = {{0, 0, 0}, {0.15f, 0, 0}, {0.5f, 0, 0}};
    const u32 e[] = {0, 1, 1, 2};
    PhysClothMeshDesc d = one_ring(v, 3, e, 4);
    d.radius = 0.1f;
    EXPECT_EQ(build(d), "self collision at rest in cloth, moving apart\n");
    ASSERT_EQ(cloth.constraint_count, 2u);
    f32 lengths[2] = {constraint(0)->distance.rest_length, constraint(1)->distance.rest_length};
    // Sorted so that the check doesn't depend on the order in which the constraints come out.
    std::sort(lengths, lengths + 2);
    EXPECT_FLOAT_EQ(lengths[0], 0.2f);
    EXPECT_FLOAT_EQ(lengths[1], 0.35f);
    EXPECT_FLOAT_EQ(shape(0)->radius, 0.1f);

    // Pairs are lengthened when group and mask share a bit: 3 & 1 does, 1 & 2 doesn't. Both at
    // zero counts as colliding, but a zero group with mask 4 doesn't.
    struct Filter {
        u32 group, mask;
        bool lengthened;
    } filters[] = {{1, 2, false}, {2, 1, false}, {3, 1, true}, {0, 0, true}, {0, 4, false}};
    for (const Filter &f : filters) {
        d.collision_group = f.group;
        d.collision_mask = f.mask;
        std::string err = build(d);
        EXPECT_EQ(err.empty(), !f.lengthened) << f.group << "/" << f.mask;
        for (u32 k = 0; k < cloth.constraint_count; k++) {
            f32 l = constraint(k)->distance.rest_length;
            EXPECT_TRUE(fabsf(l - 0.35f) < 1e-6f || fabsf(l - (f.lengthened ? 0.2f : 0.15f)) < 1e-6f) << l;
        }
        // The filter fields of the description decide only the lengthening; they aren't copied to
        // the spheres.
        EXPECT_EQ(shape(0)->collision_group, 0xFFFFFFFFu) << "particles always collide with everything";
        EXPECT_EQ(shape(0)->collision_mask, 0xFFFFFFFFu);
    }
}

TEST_F(ClothMeshTest, RadiusModesTakeHalfTheShortestOrLongestIncidentLengthClamped) {
    // Vertex 0: rest lengths 0.04 (to 1) and 0.2 (to 2); vertices 3-4: 0.004; 5: alone.
    const Vec3 v[] = {{0, 0, 0}, {0.04f, 0, 0}, {0, 0.2f, 0}, {5, 0, 0}, {5.004f, 0, 0}, {9, 9, 9}};
    const u32 e[] = {0, 1, 0, 2, 3, 4};
    PhysClothMeshDesc d = one_ring(v, 6, e, 6);
    d.radius = 0;
    d.min_radius = 0.01f;
    d.max_radius = 0.05f;
    d.radius_mode = 1;
    EXPECT_EQ(build(d), "") << "radius 0 in mode 1 lengthens nothing";
    // Half of 0.04 gives 0.02 for vertices 0 and 1. Vertex 2 has 0.1, cut to 0.05, and vertices 3
    // and 4 have 0.002, raised to 0.01. Vertex 5 has no edge, and the clamp doesn't apply to it.
    const f32 shortest[] = {0.02f, 0.02f, 0.05f, 0.01f, 0.01f, FLT_MAX};
    for (u32 k = 0; k < 6; k++) EXPECT_FLOAT_EQ(shape(k)->radius, shortest[k]) << "mode 1, vertex " << k;

    d.radius_mode = 2;
    build(d);
    // Only vertex 0 differs among the joined ones: its longest edge is 0.2, so half of it, 0.1, is
    // cut to 0.05.
    const f32 longest[] = {0.05f, 0.02f, 0.05f, 0.01f, 0.01f, -FLT_MAX};
    for (u32 k = 0; k < 6; k++) EXPECT_FLOAT_EQ(shape(k)->radius, longest[k]) << "mode 2, vertex " << k;
}

TEST_F(ClothMeshTest, ParticlesArePlacedJitteredAndShareTheMass) {
    // The fixture's world has to go before the pointer is replaced; TearDown then destroys the new
    // one.
    phys_world_destroy(world);
    PhysWorldDesc wd{};
    wd.speed_limit_length = 0.02f;
    world = phys_world_create(wd);

    const Vec3 v[] = {{0, 0, 0}, {1, 0, 0}, {0, 0.03f, 0}, {0, 0, 1}};
    const u32 e[] = {0, 2};
    PhysClothMeshDesc d = one_ring(v, 4, e, 2);
    d.mass = 2.0f;
    d.radius = 0.0f;  // mode 0: the world's setting, 0.02
    d.position = Vec3{10, 20, 30};
    d.scale = Vec3{2, 1, 1};
    d.orientation = quat_from_axis_angle(Vec3{0, 1, 0}, 1.5707963f);  // x -> -z
    d.velocity = Vec3{0, -1, 0};
    EXPECT_EQ(build(d), "self collision at rest in cloth, moving apart\n") << "0.03 < 2 x 0.02";
    ASSERT_EQ(cloth.particle_count, 4u);
    ASSERT_EQ(cloth.shape_count, 4u);
    EXPECT_FLOAT_EQ(constraint(0)->distance.rest_length, 0.04f);
    // Vertices are scaled, then rotated, then moved: (1, 0, 0) becomes (2, 0, 0), then (0, 0, -2),
    // then (10, 20, 28). Vertex 2 stays 0.03 from vertex 0, because the lengthening to 0.04
    // changes the rest length and not the positions.
    const Vec3 expected[] = {{10, 20, 30}, {10, 20, 28}, {10, 20.03f, 30}, {11, 20, 30}};
    for (u32 k = 0; k < 4; k++) {
        PhysBody *b = particle(k);
        for (int axis = 0; axis < 3; axis++) {
            f32 offset = vec3_get(b->position, axis) - vec3_get(expected[k], axis);
            // The jitter is never negative, so the lower bound allows only for rounding.
            EXPECT_GE(offset, -1e-5f) << k;
            EXPECT_LE(offset, 0.01f * 0.02f + 1e-5f) << "jitter stays within 1% of the radius";
        }
        EXPECT_EQ(b->is_particle, 1u);
        // A mass of 2 over 4 particles is 0.5 each, hence an inverse mass of 2.
        EXPECT_FLOAT_EQ(b->inverse_mass, 2.0f);
        EXPECT_EQ(b->velocity.y, -1.0f);
        // The cloth's rotation goes into the positions; the particles themselves stay unrotated.
        EXPECT_EQ(b->orientation.w, 1.0f);
        EXPECT_EQ(b->gravity_disabled, 0u);
        EXPECT_EQ(shape(k)->kind, (u32)PHYS_SHAPE_SPHERE);
        EXPECT_EQ(shape(k)->body, cloth.particles[k]);
        EXPECT_FLOAT_EQ(shape(k)->radius, 0.02f);
        EXPECT_EQ(shape(k)->dynamic_friction, 0.0f);
    }
    // The contact fields reach every particle and its sphere as given.
    d.static_friction = 0.7f;
    d.dynamic_friction = 0.6f;
    d.restitution = 0.3f;
    d.radius = 0.015f;
    testing::internal::CaptureStderr();
    phys_add_cloth_mesh(&cloth, world, d);
    testing::internal::GetCapturedStderr();
    for (u32 k = 0; k < 4; k++) {
        EXPECT_EQ(shape(k)->static_friction, 0.7f) << k;
        EXPECT_EQ(shape(k)->dynamic_friction, 0.6f) << k;
        EXPECT_EQ(shape(k)->radius, 0.015f) << k;
        EXPECT_EQ(particle(k)->restitution, 0.3f) << k;
    }
}

TEST_F(ClothMeshTest, JitterTakesThreeDrawsPerVertexLastDrawOnX) {
    // A second generator with the world's seed foretells the draws. This holds only while nothing
    // else in the world draws before the cloth is built.
    PhysRandom reference;
    phys_random_seed(&reference, 42);
    // Separate declarators are evaluated left to right, so r1 to r4 are in drawing order. Draws
    // made as arguments of one call would have no fixed order.
    f32 r1 = (f32)phys_random_next(&reference), r2 = (f32)phys_random_next(&reference);
    f32 r3 = (f32)phys_random_next(&reference), r4 = (f32)phys_random_next(&reference);
    phys_world_destroy(world);
    PhysWorldDesc seeded{};
    seeded.seed = 42;
    world = phys_world_create(seeded);
    const Vec3 v[] = {{0, 0, 0}, {1, 0, 0}};
    PhysClothMeshDesc d = one_ring(v, 2, nullptr, 0);
    d.radius = 100.0f;  // jitter amplitude 1
    build(d);
    Vec3 p = particle(0)->position;
    // Vertex 0 lies at the origin, so its position is the jitter alone: the draw divided by 2^31,
    // times an amplitude of 1% of 100.
    EXPECT_FLOAT_EQ(p.x, r3 / 2147483648.0f);
    EXPECT_FLOAT_EQ(p.y, r2 / 2147483648.0f);
    EXPECT_FLOAT_EQ(p.z, r1 / 2147483648.0f);
    EXPECT_FLOAT_EQ(particle(1)->position.z, r4 / 2147483648.0f) << "the next vertex continues the sequence";
}

TEST_F(ClothMeshTest, EmptyMeshBuildsNothingAndRemovesCleanly) {
    // Null arrays are accepted when their counts are zero.
    PhysClothMeshDesc d = one_ring(nullptr, 0, nullptr, 0);
    EXPECT_EQ(build(d), "");
    EXPECT_EQ(cloth.particle_count, 0u);
    EXPECT_EQ(cloth.shape_count, 0u);
    EXPECT_EQ(cloth.constraint_count, 0u);
    EXPECT_EQ(physics_test_live(world->bodies), 0u);

    const Vec3 v[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const u32 e[] = {0, 1, 1, 2, 2, 0};
    build(one_ring(v, 3, e, 6));
    EXPECT_EQ(physics_test_live(world->bodies), 3u);
    EXPECT_EQ(physics_test_live(world->shapes), 3u);
    EXPECT_EQ(physics_test_live(world->constraints), 3u);
    // Removing the cloth must release its constraints and shapes as well as its bodies, or the
    // live counts below stay above zero.
    phys_remove_cloth(world, cloth);
    EXPECT_EQ(physics_test_live(world->bodies), 0u);
    EXPECT_EQ(physics_test_live(world->shapes), 0u);
    EXPECT_EQ(physics_test_live(world->constraints), 0u);
}

// Each edge of a mesh once, as its first use names it, whatever the element order: a
// shared edge met again from the other side, a repeated element and a collapsed edge add
// nothing.
TEST(MeshEdges, EachEdgeOnceInOrderOfFirstUse) {
    physics_test_thread_ctx();
    // `elements` is a flat list of vertex indices, three to a triangle or four to a tetrahedron;
    // `edges` is the expected flat list of pairs.
    struct Case {
        const char *what;
        std::vector<u32> elements;
        bool tetrahedra;
        std::vector<u32> edges;
    } cases[] = {
        {"two triangles sharing 1-2", {0, 1, 2, 2, 1, 3}, false, {0, 1, 1, 2, 2, 0, 1, 3, 3, 2}},
        {"the same triangle twice", {4, 5, 6, 6, 4, 5}, false, {4, 5, 5, 6, 6, 4}},
        {"a collapsed triangle", {0, 0, 1}, false, {0, 1}},
        {"a trailing partial triangle", {0, 1, 2, 3}, false, {0, 1, 1, 2, 2, 0}},
        {"one tetrahedron", {0, 1, 2, 3}, true, {0, 1, 0, 2, 0, 3, 1, 2, 1, 3, 2, 3}},
        {"two sharing a face",
         {0, 1, 2, 3, 3, 2, 1, 4},
         true,
         {0, 1, 0, 2, 0, 3, 1, 2, 1, 3, 2, 3, 3, 4, 2, 4, 1, 4}},
        {"none", {}, false, {}},
    };
    for (const Case &c : cases) {
        // Twelve entries per index is more than enough: a triangle writes at most 6 for its 3
        // indices and a tetrahedron 12 for its 4. The extra one keeps the buffer from being empty
        // in the last case.
        std::vector<u32> out(12 * c.elements.size() + 1, ~0u);
        u32 n = c.tetrahedra ? phys_tetrahedron_edges(c.elements.data(), (u32)c.elements.size(), out.data())
                             : phys_triangle_edges(c.elements.data(), (u32)c.elements.size(), out.data());
        // The returned count is in indices, two for each edge, so it is directly the length to
        // compare.
        out.resize(n);
        EXPECT_EQ(out, c.edges) << c.what;
    }
}

// The stretch-and-bend make-up: ring 1 stretches every triangle edge, ring 2 bends across
// them, only when asked for; a zero compliance is rigid, not a default.
TEST_F(ClothMeshTest, StretchAndBendRingsReachTheConstraints) {
    const Vec3 square[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    const u32 triangles[6] = {0, 1, 2, 0, 2, 3};
    // Room for both triangles sharing nothing: 2 x 3 edges x 2 indices.
    u32 edges[12];
    u32 edge_entries = phys_triangle_edges(triangles, 6, edges);
    ASSERT_EQ(edge_entries, 10u);  // four sides and the diagonal
    for (bool bends : {false, true}) {
        PhysClothMeshDesc d{};
        // Handed over together with `d`, and declared beside it so that it lives through the
        // build.
        PhysClothMeshRings rings{};
        phys_cloth_mesh_stretch_and_bend(&d, &rings, 0.0f, bends, 0.25f);
        d.mass = 1.0f;
        d.radius = 0.01f;
        d.vertices = square;
        d.vertex_count = 4;
        d.edges = edges;
        d.edge_index_count = edge_entries;
        build(d);
        // Two edges away: 1-3 (through 0 or 2) is the only pair not yet joined.
        ASSERT_EQ(cloth.constraint_count, bends ? 6u : 5u) << bends;
        for (u32 k = 0; k < cloth.constraint_count; k++) {
            const PhysConstraint *c = constraint(k);
            bool across = (c->body_a == cloth.particles[1] && c->body_b == cloth.particles[3]) ||
                          (c->body_a == cloth.particles[3] && c->body_b == cloth.particles[1]);
            // Checked only without bending, because ring 2 also reaches pairs that already share
            // an edge, such as 0 and 1 through 2, and adds its compliance to them.
            if (!bends) {
                EXPECT_EQ(c->compliance, 0.0f) << k;
            }
            if (across) {
                EXPECT_GE(c->compliance, 0.25f) << k;  // one path or more, each adding 0.25
            }
        }
        // Clears the world before the next pass builds into the same `cloth`.
        phys_remove_cloth(world, cloth);
    }
}

}  // namespace
