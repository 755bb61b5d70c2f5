// Building worlds without set-up: any thread, no seeding, settings in the descriptor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "physics/build/physics_build.h"
#include "physics/build/physics_cloth.h"
#include "physics/build/physics_cloth_mesh.h"
#include "physics/build/physics_soft_body.h"
#include "physics/hold/physics_gripper.h"

namespace {

// Every body's position and velocity, in slot order.
std::vector<f32> world_motion(const PhysWorld *w) {
    std::vector<f32> out;
    const PhysBody *bodies = (const PhysBody *)w->bodies.items;
    for (u32 i = 0; i < w->bodies.count; ++i) {
        const PhysBody &b = bodies[i];
        // Six floats go in per slot, so index i of the result belongs to slot i / 6. A mismatch at
        // index 20, for example, is slot 3, third value: its z position.
        out.insert(out.end(),
                   {b.position.x, b.position.y, b.position.z, b.velocity.x, b.velocity.y, b.velocity.z});
    }
    return out;
}

// One of each builder's products, then a second of stepping. Never touches thread set-up.
std::vector<f32> build_and_run_scene(u32 seed) {
    // The seed is the only input to this function, and every other number below is fixed. Two
    // calls with one seed therefore describe the same scene, and a difference in the result must
    // come from somewhere else.
    PhysWorldDesc d{};
    d.seed = seed;
    d.ground_enabled = 1;
    d.ground_height = -1.0f;
    d.particle_cell_size = 0.05f;
    d.particle_radius_max = 0.05f;
    d.speed_limit_length = 0.02f;
    PhysWorld *w = phys_world_create(d);

    PhysBoxDesc table{};
    // The top face lies at y = -0.1 + 0.1 = 0 and reaches 2 m each way in x and z, so the pieces
    // placed about 1 m out start above the table. The ground is a metre below it.
    table.position = Vec3{0.0f, -0.1f, 0.0f};
    table.half_extents = Vec3{2.0f, 0.1f, 2.0f};
    table.dynamic_friction = 0.5f;
    table.static_friction = 0.5f;
    phys_add_box(w, table);

    PhysClothGridDesc grid{};
    grid.mass = 0.1f;
    grid.position = Vec3{0.0f, 0.3f, 0.0f};
    grid.orientation = Quat{0.70710677f, 0.0f, 0.0f, 0.70710677f};
    grid.radius = 0.02f;
    grid.spacing = 0.05f;
    grid.rows = 10;
    grid.columns = 8;
    grid.stretch_compliance = 0.001f;
    grid.bend_compliance = 1.0f;
    grid.dynamic_friction = 0.3f;
    PhysCloth cloth;
    phys_add_cloth_grid(&cloth, w, grid);

    const Vec3 quad[4] = {{0, 0, 0}, {0.1f, 0, 0}, {0.1f, 0, 0.1f}, {0, 0, 0.1f}};
    // Index pairs, so ten entries make five edges: the four sides of the quad and the diagonal
    // 0-2. edge_index_count takes the ten, not the five.
    const u32 edges[10] = {0, 1, 1, 2, 2, 3, 3, 0, 0, 2};
    const PhysConstraintTemplate any[] = {{0.0f, 1, {0, 0, 0}}};
    // One template list per ring: ring_counts[i] is the length of rings[i], and ring_count is the
    // length of both outer arrays.
    const PhysConstraintTemplate *const rings[] = {any};
    const i32 ring_counts[] = {1};
    PhysClothMeshDesc mesh{};
    mesh.mass = 0.01f;
    mesh.position = Vec3{1.0f, 0.5f, 1.0f};
    mesh.radius = 0.02f;
    mesh.vertices = quad;
    mesh.vertex_count = 4;
    mesh.edges = edges;
    mesh.edge_index_count = 10;
    mesh.ring_templates = rings;
    mesh.ring_template_counts = ring_counts;
    mesh.ring_count = 1;
    PhysCloth mesh_cloth;
    phys_add_cloth_mesh(&mesh_cloth, w, mesh);

    const Vec3 tet_vertices[4] = {{0, 0, 0}, {0.2f, 0, 0}, {0, 0.2f, 0}, {0, 0, 0.2f}};
    const u32 tet[4] = {0, 1, 2, 3};
    // All six pairs of the four corners, again counted as twelve indices. A lone tetrahedron has
    // no inner vertex, so the surface list below names all four.
    const u32 tet_edges[12] = {0, 1, 0, 2, 0, 3, 1, 2, 1, 3, 2, 3};
    const u32 surface[4] = {0, 1, 2, 3};
    PhysSoftBodyDesc soft{};
    soft.mass = 0.5f;
    soft.position = Vec3{-1.0f, 0.5f, -1.0f};
    soft.vertices = tet_vertices;
    soft.vertex_count = 4;
    soft.edges = tet_edges;
    soft.edge_index_count = 12;
    soft.tetrahedra = tet;
    soft.tetrahedron_index_count = 4;
    soft.surface_vertices = surface;
    soft.surface_vertex_count = 4;
    PhysSoftBody body;
    phys_add_soft_body(&body, w, soft);

    PhysSphereDesc ball{};
    ball.mass = 1.0f;
    ball.radius = 0.05f;
    ball.rotates = 1;
    ball.position = Vec3{0.05f, 0.6f, 0.02f};
    phys_add_sphere(w, ball);

    // Like the cloths and the soft body, the gripper is a local that lives until the function
    // returns, so it outlasts the stepping and the world's destruction.
    PhysGripper gripper;
    phys_add_gripper(w, &gripper, PhysGripperDesc{.palm_position = {1.0f, 1.5f, -1.0f}});

    for (int frame = 0; frame < 60; ++frame) phys_world_step(w, 1.0f / 60.0f);
    // Copied out before the destroy, because world_motion reads the world's own body array.
    std::vector<f32> motion = world_motion(w);
    phys_world_destroy(w);
    return motion;
}

TEST(PhysConstruction, FreshThreadWithoutSetUpBuildsTheSameScene) {
    const std::vector<f32> here = build_and_run_scene(7);
    std::vector<f32> there;
    std::thread fresh([&] { there = build_and_run_scene(7); });
    // The join must come before `there` is read: it ends the other thread's write to the vector.
    fresh.join();
    // Two empty vectors would compare equal, so this keeps the next check from passing on nothing.
    ASSERT_FALSE(here.empty());
    // NaN never equals itself, so a scene that blew up fails here even if both runs blew up alike.
    EXPECT_EQ(here, there);  // bit for bit
}

TEST(PhysConstruction, TwoWorldsInTwoThreadsAtOnceMatchEachAlone) {
    const std::vector<f32> alone_a = build_and_run_scene(1);
    const std::vector<f32> alone_b = build_and_run_scene(99);
    // If both seeds gave one motion, worlds that mixed up their random state could still pass the
    // loop below.
    EXPECT_NE(alone_a, alone_b) << "the seed reaches the cloth's jitter";
    // How the two threads interleave varies from run to run, so repeating gives any shared state
    // more chances to show. Each thread writes its own vector, and both are joined before the
    // comparison.
    for (int round = 0; round < 3; ++round) {
        std::vector<f32> a, b;
        std::thread ta([&] { a = build_and_run_scene(1); });
        std::thread tb([&] { b = build_and_run_scene(99); });
        ta.join();
        tb.join();
        EXPECT_EQ(a, alone_a) << "round " << round;
        EXPECT_EQ(b, alone_b) << "round " << round;
    }
}

TEST(PhysConstruction, ProcessWideRandomNeitherMovesNorIsMovedByWorlds) {
    srand(5);
    const int first = rand();
    // Rewinds the sequence, so the next rand() is `first` again unless the build draws from it in
    // between.
    srand(5);
    const std::vector<f32> reference = build_and_run_scene(1);
    EXPECT_EQ(rand(), first) << "building drew from the process-wide sequence";
    // The other direction: a different process-wide seed with the same world seed must leave the
    // motion unchanged.
    srand(12345);
    EXPECT_EQ(build_and_run_scene(1), reference);
}

TEST(PhysRandom, FollowsTheCLibrarySequenceSeedZeroIsOne) {
    // A world seeded 1 draws what an unseeded program's rand() drew, so scenes built
    // before the world owned its generator keep their jitter.
    for (u32 seed : {0u, 1u, 42u, 2147483647u, 4000000000u}) {
        PhysRandom r;
        phys_random_seed(&r, seed);
        srand(seed);
        for (int i = 0; i < 2000; ++i) {
            u32 expected = (u32)rand();
            // Stops at the first mismatch, since one wrong draw usually puts the later ones out as
            // well.
            ASSERT_EQ(phys_random_next(&r), expected) << "seed " << seed << " draw " << i;
        }
    }
}

// The settings a world once had to be given after creation: all-zero descriptor fields
// keep the documented defaults, and given values arrive as they were written.
template <class Record>
void give_late_settings(Record *r) {  // the descriptor and the settings share these names
    // Each value differs from what an all-zero descriptor yields, so a field lost on the way to
    // the settings shows up.
    r->ground_enabled = 1;
    r->ground_height = -0.25f;
    r->damping = 0.5f;
    r->record_contacts = 1;
    r->speed_limit_factor = 0.5f;
}

TEST(PhysWorldCreate, DescriptorCarriesTheLateSettings) {
    struct Case {
        PhysWorldDesc desc;
        PhysWorldSettings want;
    };
    PhysWorldDesc given{};
    give_late_settings(&given);
    PhysWorldSettings defaults{}, from_given{};
    // The one default that is not zero: a factor left at 0 in the descriptor arrives as 1.
    defaults.speed_limit_factor = 1.0f;
    give_late_settings(&from_given);
    for (const Case &c : {Case{PhysWorldDesc{}, defaults}, Case{given, from_given}}) {
        PhysWorld *w = phys_world_create(c.desc);
        const PhysWorldSettings &got = w->settings;
        EXPECT_EQ(got.ground_enabled, c.want.ground_enabled);
        EXPECT_EQ(got.ground_height, c.want.ground_height);
        EXPECT_EQ(got.damping, c.want.damping);
        EXPECT_EQ(got.record_contacts, c.want.record_contacts);
        EXPECT_EQ(got.speed_limit_factor, c.want.speed_limit_factor);
        phys_world_destroy(w);
    }
}

TEST(PhysConstruction, ClothBuildersGiveEveryParticleFrictionAndRestitution) {
    PhysWorld *w = phys_world_create(PhysWorldDesc{});
    PhysClothGridDesc grid{};
    grid.mass = 1.0f;
    grid.radius = 0.01f;
    grid.spacing = 0.1f;
    grid.rows = 2;
    grid.columns = 3;
    // Three different values, so a builder that swapped two of these fields would be caught.
    grid.static_friction = 0.7f;
    grid.dynamic_friction = 0.4f;
    grid.restitution = 0.25f;
    PhysCloth a;
    phys_add_cloth_grid(&a, w, grid);

    const Vec3 v[3] = {{0, 0, 0}, {0.1f, 0, 0}, {0, 0.1f, 0}};
    const u32 e[6] = {0, 1, 1, 2, 2, 0};
    const PhysConstraintTemplate any[] = {{0.0f, 1, {0, 0, 0}}};
    const PhysConstraintTemplate *const rings[] = {any};
    const i32 counts[] = {1};
    PhysClothMeshDesc mesh{};
    mesh.mass = 1.0f;
    mesh.radius = 0.01f;
    mesh.vertices = v;
    mesh.vertex_count = 3;
    mesh.edges = e;
    mesh.edge_index_count = 6;
    mesh.ring_templates = rings;
    mesh.ring_template_counts = counts;
    mesh.ring_count = 1;
    mesh.static_friction = 0.7f;
    mesh.dynamic_friction = 0.4f;
    mesh.restitution = 0.25f;
    PhysCloth b;
    phys_add_cloth_mesh(&b, w, mesh);

    // Friction is read from the particle's shape and restitution from its body. Index k names the
    // same particle in both lists.
    for (const PhysCloth *c : {&a, &b}) {
        for (u32 k = 0; k < c->particle_count; ++k) {
            EXPECT_EQ(phys_shape_get(w, c->shapes[k])->static_friction, 0.7f);
            EXPECT_EQ(phys_shape_get(w, c->shapes[k])->dynamic_friction, 0.4f);
            EXPECT_EQ(phys_body_get(w, c->particles[k])->restitution, 0.25f);
        }
    }
    phys_world_destroy(w);
}

}  // namespace
