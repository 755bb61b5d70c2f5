/*
 * Builds soft bodies from tiny tetrahedral meshes and checks the particles, edge and volume
 * constraints and collision spheres that result. Tests start from the description of a unit
 * tetrahedron, change what they are about and pass it to the fixture's build, which leaves the
 * handles in `body` and returns whatever was printed to stderr. The accessors then look those
 * handles up in the current world, so a world has to be replaced before building, not after.
 */
#include "physics/build/physics_soft_body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include "physics_test_util.h"

namespace {

const Vec3 kUnitTet[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
const u32 kTet[] = {0, 1, 2, 3};
// Swapping two corners reverses the winding, which turns the signed volume from 1/6 to -1/6.
const u32 kFlippedTet[] = {0, 2, 1, 3};
// Index pairs, in the order the edge constraints come out: edge 0 joins vertices 0 and 1, edge 3
// joins 1 and 2.
const u32 kTetEdges[] = {0, 1, 0, 2, 0, 3, 1, 2, 1, 3, 2, 3};
const u32 kAllFour[] = {0, 1, 2, 3};

struct SoftBodyTest : ::testing::Test {
    PhysWorld *world = nullptr;
    PhysSoftBody body{};
    void SetUp() override {
        physics_test_thread_ctx();
        world = phys_world_create(PhysWorldDesc{});
    }
    void TearDown() override { phys_world_destroy(world); }
    // The world's speed_limit_length also sets the shortest edge a soft body may have, twice that
    // length, so a test about short edges needs a world made with a known value.
    void recreate(f32 particle_radius) {
        phys_world_destroy(world);
        PhysWorldDesc wd{};
        wd.speed_limit_length = particle_radius;
        world = phys_world_create(wd);
    }
    std::string build(PhysSoftBodyDesc d) {
        // googletest allows one stderr capture at a time, so each one has to be ended by
        // GetCapturedStderr before the next build.
        testing::internal::CaptureStderr();
        // A second build overwrites `body` without removing the first, whose objects live on until
        // the world is destroyed. Counts of live objects therefore have to be checked before
        // building again.
        phys_add_soft_body(&body, world, d);
        return testing::internal::GetCapturedStderr();
    }
    PhysBody *particle(u32 k) { return phys_body_get(world, body.particles[k]); }
    PhysConstraint *edge(u32 k) { return phys_constraint_get(world, body.edge_constraints[k]); }
    PhysConstraint *volume(u32 k) { return phys_constraint_get(world, body.volume_constraints[k]); }
    PhysShape *shape(u32 k) { return phys_shape_get(world, body.shapes[k]); }
};

// The description only points at its arrays. The ones set here outlive the call; a test that puts
// in its own has to keep them alive until build returns.
PhysSoftBodyDesc unit_tet(const u32 *tet = kTet) {
    PhysSoftBodyDesc d{};
    d.mass = 2.0f;
    d.vertices = kUnitTet;
    d.vertex_count = 4;
    d.edges = kTetEdges;
    d.edge_index_count = 12;
    d.tetrahedra = tet;
    d.tetrahedron_index_count = 4;
    d.surface_vertices = kAllFour;
    d.surface_vertex_count = 4;
    d.edge_compliance = 0.01f;
    d.volume_compliance = 0.02f;
    return d;
}

TEST_F(SoftBodyTest, UnitTetrahedronMassesAndRestVolumeInEitherWinding) {
    struct Case {
        const u32 *tet;
        f32 volume;
    } cases[] = {{kTet, 0.16666667f}, {kFlippedTet, -0.16666667f}};
    for (const Case &c : cases) {
        EXPECT_EQ(build(unit_tet(c.tet)), "");
        ASSERT_EQ(body.particle_count, 4u);
        ASSERT_EQ(body.tetrahedron_count, 1u);
        // Masses come out positive in either winding, because a vertex's share and the total
        // change sign together: (-1/24) / (-1/6) x 2 = 0.5.
        for (u32 k = 0; k < 4; k++) {
            EXPECT_FLOAT_EQ(particle(k)->inverse_mass, 2.0f) << "mass 0.5 each";
            EXPECT_EQ(particle(k)->is_particle, 1u);
        }
        PhysConstraint *v = volume(0);
        EXPECT_EQ(v->kind, (u32)PHYS_CONSTRAINT_TET_VOLUME);
        EXPECT_FLOAT_EQ(v->tet_volume.rest_volume, c.volume);
        EXPECT_FLOAT_EQ(v->compliance, 0.02f);
        // The corners keep the order of the index list, so the current volume is measured with the
        // same sign as the rest volume.
        EXPECT_EQ(v->body_a, body.particles[c.tet[0]]);
        EXPECT_EQ(v->body_b, body.particles[c.tet[1]]);
        EXPECT_EQ(v->tet_volume.body_c, body.particles[c.tet[2]]);
        EXPECT_EQ(v->tet_volume.body_d, body.particles[c.tet[3]]);
    }
}

TEST_F(SoftBodyTest, MassFollowsVolumeShares) {
    // Two tetrahedra on a shared face, the second three times the volume: the corners
    // of the shared face carry both shares.
    const Vec3 v[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, -3}};
    // The shared face is listed as 0, 2, 1 the second time because vertex 4 lies on its other
    // side; this keeps both volumes positive.
    const u32 tets[] = {0, 1, 2, 3, 0, 2, 1, 4};
    PhysSoftBodyDesc d = unit_tet();
    d.vertices = v;
    d.vertex_count = 5;
    d.tetrahedra = tets;
    d.tetrahedron_index_count = 8;
    d.mass = 4.0f;
    build(d);
    // Total volume 4/6; shares: vertex 3 gets 1/24, vertex 4 3/24, the face 4/24 each.
    const f32 mass[] = {1.0f, 1.0f, 1.0f, 0.25f, 0.75f};
    // Each share is taken of the total and scaled by the mass: vertex 3 gets (1/24) / (4/6) x 4 =
    // 0.25.
    for (u32 k = 0; k < 5; k++) EXPECT_NEAR(1.0f / particle(k)->inverse_mass, mass[k], 1e-5f) << k;
    EXPECT_FLOAT_EQ(volume(1)->tet_volume.rest_volume, 0.5f);
}

TEST_F(SoftBodyTest, ShortEdgesAreLengthenedAndSpheresAreHalfTheShortestEdge) {
    recreate(0.05f);
    // Vertex 0's edges: 0.3 (to 1) and 0.2 (to 2); vertex 4's only edge: 0.24 (to 1);
    // vertex 3 has no edge.
    const Vec3 v[] = {{0, 0, 0}, {0.3f, 0, 0}, {0, 0.2f, 0}, {0, 0, 0.25f}, {0.06f, 0, 0}};
    const u32 edges[] = {0, 1, 0, 2, 1, 4};
    // The second tetrahedron is there to give vertex 4 some mass; a vertex in none makes the build
    // refuse the mesh.
    const u32 tets[] = {0, 1, 2, 3, 4, 1, 2, 3};
    const u32 surface[] = {0, 3, 4};
    PhysSoftBodyDesc d = unit_tet();
    d.vertices = v;
    d.vertex_count = 5;
    d.edges = edges;
    d.edge_index_count = 6;
    d.tetrahedra = tets;
    d.tetrahedron_index_count = 8;
    d.surface_vertices = surface;
    d.surface_vertex_count = 3;
    EXPECT_EQ(build(d), "");
    // Shapes follow the surface list, not the vertex numbers: shape 1 belongs to vertex 3 and
    // shape 2 to vertex 4, whose edge of 0.24 gives 0.12.
    EXPECT_FLOAT_EQ(shape(0)->radius, 0.1f);
    EXPECT_EQ(shape(1)->radius, FLT_MAX) << "vertex 3 has no edge";
    EXPECT_FLOAT_EQ(shape(2)->radius, 0.12f);
    EXPECT_EQ(shape(0)->body, body.particles[0]);
    EXPECT_EQ(shape(1)->body, body.particles[3]);
    EXPECT_EQ(shape(0)->dynamic_friction, 1.0f);
    EXPECT_EQ(shape(0)->static_friction, 0.0f);
    EXPECT_EQ(shape(0)->collision_group, 0xFFFFFFFFu);
    EXPECT_EQ(physics_test_live(world->shapes), 3u) << "only the listed vertices collide";

    // Now the 0.06 edge between vertices 4 and 0: shorter than 2 x 0.05.
    const u32 short_edges[] = {0, 1, 0, 4};
    d.edges = short_edges;
    d.edge_index_count = 4;
    EXPECT_EQ(build(d), "degenerate edge in softbody, moving points apart\n");
    EXPECT_FLOAT_EQ(edge(1)->distance.rest_length, 0.1f);
    EXPECT_FLOAT_EQ(edge(0)->distance.rest_length, 0.3f);
    EXPECT_FLOAT_EQ(edge(0)->compliance, 0.01f);
    // The radius is taken after the lengthening: half of 0.1, where the edge as drawn would give
    // 0.03.
    EXPECT_FLOAT_EQ(shape(0)->radius, 0.05f);
}

TEST_F(SoftBodyTest, TrailingIndicesAreIgnored) {
    PhysSoftBodyDesc d = unit_tet();
    d.edge_index_count = 5;
    const u32 tets[] = {0, 1, 2, 3, 0, 1, 2};
    d.tetrahedra = tets;
    d.tetrahedron_index_count = 7;
    build(d);
    // Five indices make two whole pairs and seven make one whole tetrahedron, hence three
    // constraints in all.
    EXPECT_EQ(body.edge_count, 2u);
    EXPECT_EQ(body.tetrahedron_count, 1u);
    EXPECT_EQ(physics_test_live(world->constraints), 3u);
}

TEST_F(SoftBodyTest, ScaleAndPlacement) {
    PhysSoftBodyDesc d = unit_tet();
    d.scale = Vec3{2, 2, 2};
    d.position = Vec3{1, 2, 3};
    d.orientation = quat_from_axis_angle(Vec3{0, 0, 1}, 1.5707963f);  // x -> y
    d.velocity = Vec3{0, 0, 5};
    build(d);
    // Rest values are measured on the scaled mesh: doubling each axis multiplies the volume by 8
    // and the lengths by 2.
    EXPECT_FLOAT_EQ(volume(0)->tet_volume.rest_volume, 8.0f / 6.0f);
    EXPECT_FLOAT_EQ(edge(0)->distance.rest_length, 2.0f);
    EXPECT_FLOAT_EQ(edge(3)->distance.rest_length, 2.0f * sqrtf(2.0f));
    for (u32 k = 0; k < 4; k++) {
        // The given mass is shared out by proportion, so scaling the mesh does not make it
        // heavier.
        EXPECT_FLOAT_EQ(particle(k)->inverse_mass, 2.0f);
        EXPECT_EQ(particle(k)->velocity.z, 5.0f);
    }
    // Scale comes first, then rotation, then translation: (1, 0, 0) becomes (2, 0, 0), then (0, 2,
    // 0), then (1, 4, 3).
    EXPECT_NEAR(particle(1)->position.x, 1.0f, 1e-5f);
    EXPECT_NEAR(particle(1)->position.y, 4.0f, 1e-5f);
    EXPECT_NEAR(particle(3)->position.z, 5.0f, 1e-5f);
}

TEST_F(SoftBodyTest, MeshesWithoutFiniteMassesBuildNothing) {
    const Vec3 flat[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    const Vec3 five[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {5, 5, 5}};
    // Volumes +1/6 and -1/12: the total is positive but vertex 4's share is not.
    const Vec3 mixed[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, -0.5f}};
    const u32 opposite[] = {0, 1, 2, 3, 0, 1, 2, 4};
    struct Case {
        const char *what;
        PhysSoftBodyDesc d;
    } cases[4];
    cases[0] = {"zero total volume", unit_tet()};
    cases[0].d.vertices = flat;
    // The fifth vertex would get no mass at all, and so no finite inverse mass.
    cases[1] = {"vertex in no tetrahedron", unit_tet()};
    cases[1].d.vertices = five;
    cases[1].d.vertex_count = 5;
    cases[2] = {"no tetrahedra", unit_tet()};
    // Three indices do not make up one tetrahedron, so the total volume is zero here too.
    cases[2].d.tetrahedron_index_count = 3;
    cases[3] = {"mixed windings", unit_tet()};
    cases[3].d.vertices = mixed;
    cases[3].d.vertex_count = 5;
    // Vertex 4's share is -1/48 of a total of 1/12, which would give it a mass of -0.5.
    cases[3].d.tetrahedra = opposite;
    cases[3].d.tetrahedron_index_count = 8;
    for (Case &c : cases) {
        std::string err = build(c.d);
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what << ": " << err;
        EXPECT_EQ(body.particle_count, 0u) << c.what;
        EXPECT_EQ(body.edge_count, 0u) << c.what;
        EXPECT_EQ(body.tetrahedron_count, 0u) << c.what;
        EXPECT_EQ(body.shape_count, 0u) << c.what;
        // The cases share one world, so anything a refused build left behind would also show up in
        // the cases after it.
        EXPECT_EQ(physics_test_live(world->bodies), 0u) << c.what;
        EXPECT_EQ(physics_test_live(world->constraints), 0u) << c.what;
        phys_remove_soft_body(world, body);  // the empty result is safe to remove
    }
}

TEST_F(SoftBodyTest, RemovalTakesEverythingItBuiltAndNothingElse) {
    PhysHandle other = phys_add_static_point(world, Vec3{0, 0, 0});
    build(unit_tet());
    // Four particles and the static point; below, one sphere per surface vertex, then six edges
    // and one volume.
    EXPECT_EQ(physics_test_live(world->bodies), 5u);
    EXPECT_EQ(physics_test_live(world->shapes), 4u);
    EXPECT_EQ(physics_test_live(world->constraints), 7u);
    phys_remove_soft_body(world, body);
    EXPECT_EQ(physics_test_live(world->bodies), 1u);
    EXPECT_EQ(physics_test_live(world->shapes), 0u);
    EXPECT_EQ(physics_test_live(world->constraints), 0u);
    EXPECT_NE(phys_body_get(world, other), nullptr);
}

}  // namespace
